// The proxy settings of the process environment, which must not reach kubeadm or the registry.
#pragma once

#include "util/error.hpp"

namespace corvane::lifecycle {

// Removes HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy, ftp_proxy and FTP_PROXY, in that order, from
// the process environment (so from every command started later). Returns the first failure (logged).
Status UnsetenvProxy();

}  // namespace corvane::lifecycle
