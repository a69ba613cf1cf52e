// The `image` command: prints the images of a supported release.
#pragma once

#include <string>
#include <vector>

#include "release/catalogue.hpp"
#include "util/error.hpp"

namespace corvane::release {

// Prints the images of a row to standard output: the control-plane, pause, etcd and flannel images (with
// "-amd64" for releases before 1.12), the kube-dns and CoreDNS images when the row has them, and the
// dashboard. The kube-controller-manager image and addons are not listed.
void PrintRelImage(const Image& image);

// words holds the version as typed (exactly one word). Prints the release's images; returns the
// "%s release not found" error for a deprecated or unknown release.
Status HandleImage(const std::vector<std::string>& words);

}  // namespace corvane::release
