/*
 * Turns lab state into plain strings that tests compare: etcd member lists, a master's member and
 * cluster IDs read from etcdctl, and the API double's master nodes. Most results are sorted, so
 * assertions do not depend on the order the source lists them in.
 */
#include "harness/lab/lab_checks.hpp"

#include <algorithm>

namespace corvane::testing {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::vector<std::string> MemberLines(const std::vector<LabMember>& members) {
  std::vector<std::string> out;
  for (const LabMember& m : members) out.push_back(m.name + "=" + m.peer_url);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MemberStates(const std::vector<LabMember>& members) {
  std::vector<std::string> out;
  for (const LabMember& m : members) out.push_back((m.started ? "started " : "unstarted ") + m.peer_url);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> AllStarted(const MultiMasterLab& lab, int masters) {
  std::vector<std::string> out;
  // Builds the same "started <peer URL>" text MemberStates makes, with etcd's peer port 2380, so
  // the two lists compare equal once every member is started.
  for (int m = 0; m < masters; ++m) out.push_back("started https://" + lab.address(m) + ":2380");
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A number field of etcdctl's "endpoint status -w json" answer.
std::string StatusField(const MultiMasterLab& lab, int master, const std::string& field) {
  RunResult r = lab.Etcdctl(master, "endpoint status -w json");
  const std::string key = "\"" + field + "\":";
  const std::size_t at = r.out.find(key);
  // A failed etcdctl call or a missing field both give "".
  if (r.status != 0 || at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  // Takes only the digits after the key: for "member_id":123,"x" this yields "123".
  return r.out.substr(from, r.out.find_first_not_of("0123456789", from) - from);
}

}  // namespace

std::string MemberId(const MultiMasterLab& lab, int master) { return StatusField(lab, master, "member_id"); }
std::string ClusterId(const MultiMasterLab& lab, int master) { return StatusField(lab, master, "cluster_id"); }

std::vector<std::string> MasterNodeNames(const KubeApiDouble& api) {
  std::vector<std::string> out;
  for (const auto& node : api.Nodes()) {
    // Only the label's presence counts, not its value.
    if (node.labels.contains("node-role.kubernetes.io/master")) out.push_back(node.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::testing
