// How host names (DOCKER_HOST, a kubeconfig's server, node and registry names given as names) are
// looked up: in /etc/hosts, then through the DNS servers of /etc/resolv.conf, by the C library's own
// built-in services, whatever else the host's /etc/nsswitch.conf lists.
//
// The packaged executable carries its own C library. Any other service named there (el7 lists
// "myhostname"; others "sss", "mdns4_minimal", ...) is a module built for the host's C library, which
// would be loaded into this process, with a C library of its own, for every name that /etc/hosts and
// DNS do not know. So a name that neither knows is reported as not found instead.
#pragma once

namespace corvane::net {

// Makes every later host-name look-up of the process use /etc/hosts and DNS only. Call it once at
// start-up, before any thread that may look a name up starts. Cannot fail: should the C library refuse
// the setting, look-ups keep following /etc/nsswitch.conf.
void UseBuiltInNameServices();

}  // namespace corvane::net
