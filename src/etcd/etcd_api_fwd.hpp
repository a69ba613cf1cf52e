// The etcd client's entry point, declared for headers that only pass it by reference.
#pragma once

namespace corvane::etcd {
struct EtcdAPI;
}  // namespace corvane::etcd
