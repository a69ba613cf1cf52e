// The SSH settings of a cluster, declared for headers that only pass them by reference.
#pragma once

namespace corvane::exec {
struct SshConfig;
}  // namespace corvane::exec
