// The hidden etcd command: the self-test of the etcd client, the full restore of this node's member and
// its health check.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::etcd {

// The hidden etcd command, given the words after "etcd": none runs the self-test; a first word
// containing "fullrestore" restores with the second word as address and the third, when there is one, as
// the snapshot (a restore passes the one in its own directory; an older caller passes none); one containing "status" prints
// the health check's answer. Anything else: "<words> is not a valid options".
Status HandleEtcdCliOps(const std::vector<std::string>& words);
// Self-test: member list, a snapshot to /tmp/etcd-snap.db and two member-ID look-ups.
Status TestEtcdAPI();

}  // namespace corvane::etcd
