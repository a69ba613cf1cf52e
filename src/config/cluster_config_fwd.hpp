// The cluster record, declared for headers that only pass it by reference.
#pragma once

namespace corvane::config {
struct ClusterConfig;
}  // namespace corvane::config
