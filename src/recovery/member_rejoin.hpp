// The last step of a one-master restore: the rebuilt etcd member must be seen to take its place in the
// running cluster before the restore reports success.
#pragma once

#include <chrono>
#include <string>

#include "etcd/etcd_client.hpp"
#include "etcd/etcdcli.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

struct RejoinWait {
  std::chrono::seconds limit{300};  // a kubelet restart, an image pull and the member catching up
  std::chrono::seconds poll{2};
  std::chrono::seconds report{30};  // a progress line this often
};

// Waits until the member at "https://<failed>:2380" has joined the cluster, as seen from the member at
// `viewpoint` (a healthy master's client endpoint, "host:port"): the viewpoint lists it with a name,
// which a member gets only once it started and published itself to that cluster (one that founded a
// cluster of its own never does), and the rebuilt member answers a status request at "<failed>:2379"
// with the viewpoint's cluster ID. Asks every `poll`, prints "waiting for the etcd member of <failed>
// to join the cluster ..." at the start and every `report`, and "etcd member of <failed> joined the
// cluster" at the end. Fails, after logging, with "the etcd member of <failed> did not join the
// cluster within <N> seconds: <last reason>".
Status WaitForRejoin(const etcd::DialFn& dial, const etcd::TLSFiles& tls, const std::string& viewpoint,
                     const std::string& failed, RejoinWait wait = {});

}  // namespace corvane::recovery
