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

std::vector<std::string> MasterNodeNames(const KubeApiDouble& api) {
  std::vector<std::string> out;
  for (const auto& node : api.Nodes()) {
    if (node.labels.contains("node-role.kubernetes.io/master")) out.push_back(node.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::testing
