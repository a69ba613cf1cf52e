/*
 * Clears the proxy variables from this process's environment with unsetenv. Every child process
 * started afterwards inherits the cleared environment.
 */
#include "lifecycle/proxy_env.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "console/log.hpp"
#include "util/files.hpp"

namespace corvane::lifecycle {

Status UnsetenvProxy() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ftp_proxy", "FTP_PROXY"}) {
    // unsetenv succeeds for a name that is not set, so only a real error ends the loop.
    if (::unsetenv(name) != 0) {
      Error e(fmt::format("unsetenv {}: {}", name, utils::ErrnoText(errno)));
      olog::Log(e.text());
      return Fail(e);
    }
  }
  return Ok();
}

}  // namespace corvane::lifecycle
