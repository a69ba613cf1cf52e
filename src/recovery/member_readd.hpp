// The etcd membership step of a single-node restore, run on a healthy master: the failed master's member
// removed and added again, and the cluster string its rebuilt member starts with.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::recovery {

// Replaces a member's etcd membership on a healthy master: member name and address in, cluster string
// out (the shape of OneNodeEtcdOps).
using EtcdOpsFn = std::function<Result<std::string>(const std::string& name, const std::string& addr)>;

// On a healthy master: the cluster string (GetEtcdClusterStr with the member name, taken before the
// change), then ReAddMember with the address; returns the cluster string. Fails with the error of
// NewEtcdAPI, GetEtcdClusterStr or ReAddMember, logged as "NewEtcdAPI() failed <error>",
// "GetEtcdClusterStr() failed <error>" or "ReAddMember() failed <error>"; an empty name or address fails
// first with "restoreEtcd needs a member name and an address, got [<name>] [<addr>]".
Result<std::string> OneNodeEtcdOps(const std::string& name, const std::string& addr);

// The last complete line of a command's output: the second-last piece of out split at "\n". Fails with
// "no cluster string in the output of restoreEtcd on <node>" when out holds no line end or that piece is
// empty.
Result<std::string> lastCompleteLine(std::string_view out, std::string_view node);

}  // namespace corvane::recovery
