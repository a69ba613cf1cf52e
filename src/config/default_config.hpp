// The description of a default single master, for `up` without a description file.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::config {

// "v" followed by the installed kubeadm package's version without its release part ("v1.12.10"), or the
// package query's error.
Result<std::string> GetHostKubeadmVersion();

// Writes to path a description of one master at the host's main address, with the installed kubeadm's
// version, the default registry ("/kubernetes", or "/kubernetes_developer" for a technology preview
// release), port "6443", pod CIDR "10.244.0.0/16" and mode "iptables". The host address look-up's or the
// version query's error is returned and nothing is written; otherwise WriteConfigYaml's result.
Status WriteDefaultConfig(std::string_view path);

}  // namespace corvane::config
