/*
 * Performs the etcd membership swap for a failed master on a healthy one and pulls the cluster
 * string out of a command's output. The cluster string is read before ReAddMember changes the
 * membership, and every failure is logged before it is returned.
 */
#include "recovery/member_readd.hpp"

#include <vector>

#include <fmt/format.h>

#include "console/log.hpp"
#include "etcd/etcdcli.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {

Result<std::string> OneNodeEtcdOps(const std::string& name, const std::string& addr) {
  // An empty address is contained in every peer URL: the first member would be taken for the old one.
  if (name.empty() || addr.empty()) {
    const std::string text = fmt::format("restoreEtcd needs a member name and an address, got [{}] [{}]", name, addr);
    olog::Log(text);
    return Fail(text);
  }
  auto api = etcd::NewEtcdAPI();
  if (!api) {
    olog::Log(fmt::format("NewEtcdAPI() failed {}", api.error().text()));
    return Fail(api.error());
  }
  // Read before the re-add, so the string describes the membership as it stood before the change.
  auto cluster = api->GetEtcdClusterStr(name);
  if (!cluster) {
    olog::Log(fmt::format("GetEtcdClusterStr() failed {}", cluster.error().text()));
    return Fail(cluster.error());
  }
  if (Status st = api->ReAddMember(addr); !st) {
    olog::Log(fmt::format("ReAddMember() failed {}", st.error().text()));
    return Fail(st.error());
  }
  return *cluster;
}

Result<std::string> lastCompleteLine(std::string_view out, std::string_view node) {
  const std::vector<std::string> pieces = utils::Split(out, "\n");
  // Output ending in a newline leaves an empty last piece, so the second-last piece is the last
  // complete line. For example, "a\nb\n" gives "b".
  if (pieces.size() < 2 || utils::TrimSpace(pieces[pieces.size() - 2]).empty()) {
    return Fail(fmt::format("no cluster string in the output of restoreEtcd on {}", node));
  }
  return utils::TrimSpace(pieces[pieces.size() - 2]);
}

}  // namespace corvane::recovery
