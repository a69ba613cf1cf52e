#include "net/name_lookup.hpp"

#include <nss.h>

namespace corvane::net {

void UseBuiltInNameServices() {
  // "files" and "dns" are part of the C library itself (glibc 2.34 and later); every other service is a
  // shared module loaded on first use.
  (void)::__nss_configure_lookup("hosts", "files dns");
}

}  // namespace corvane::net
