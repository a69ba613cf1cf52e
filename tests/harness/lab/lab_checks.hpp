// Small look-ups the lab tests assert on.
#pragma once

#include <string>
#include <vector>

#include "harness/fakes/kube_api_double.hpp"
#include "harness/lab/multi_master_lab.hpp"

namespace corvane::testing {

// Whether text holds piece.
bool Has(const std::string& text, const std::string& piece);
// Members as "name=peer URL", sorted.
std::vector<std::string> MemberLines(const std::vector<LabMember>& members);
// Members as "started <peer URL>" or "unstarted <peer URL>", sorted.
std::vector<std::string> MemberStates(const std::vector<LabMember>& members);
// What MemberStates gives when the first `masters` masters' members are all started (sorted the same
// way: as text, so that "...100" comes before "...99" on a slice where the addresses cross 100).
std::vector<std::string> AllStarted(const MultiMasterLab& lab, int masters);
// The member ID and the cluster ID a master's own member answers with (decimal, from etcdctl's endpoint
// status); empty when it does not answer.
std::string MemberId(const MultiMasterLab& lab, int master);
std::string ClusterId(const MultiMasterLab& lab, int master);
// The names of the nodes the API server lists as masters, sorted.
std::vector<std::string> MasterNodeNames(const KubeApiDouble& api);

}  // namespace corvane::testing
