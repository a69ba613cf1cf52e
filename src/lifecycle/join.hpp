// Worker join: "corvane join IMAGE-REFERENCE [IPVS] [--assume=yes] KUBEADM-JOIN-ARGUMENTS...".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::lifecycle {

// The words after the image reference, sorted out.
struct JoinWords {
  std::vector<std::string> KubeadmArgs;  // "join", the other words in order, "--ignore-preflight-errors=all"
  bool Ipvs = false;                     // the word "IPVS" (exactly) was given
  bool Assume = false;                   // a "--assume=" word whose trimmed, lowered value is "yes" or "y"
};
// Sorts the words after "join" (the first, the image reference, is skipped). Never fails.
JoinWords parseJoinWords(const std::vector<std::string>& words);

// An image reference split into the registry prefix and the tag at its last ":" ("host:5000/k8s:v1.13.5"
// gives "host:5000/k8s" and "v1.13.5"). Fails for a reference without ":" with
// "invalid image reference \"REF\": expected <registry>:<tag>".
struct ImageReference {
  std::string Image;
  std::string ImageVersion;
};
Result<ImageReference> splitImageReference(std::string_view reference);

// Joins this node to a cluster as a worker: the node check suite (with assume, the support directory's
// "envcheck.sh" too), a pull of the cluster's kube-proxy image as a test of registry access, a
// teardown, the kubelet registry setting rendered into runDir and installed, a kubelet restart, and
// "kubeadm join". Prints kubeadm's output. Returns the first failure (logged): "Some of the environment
// checks are not passing", the reference or pull error (nothing on the node has changed yet), or the
// error of a later step. Bootstrap-token secrets given on the command line are shown by token ID only.
Status HandleClient(const std::vector<std::string>& words, std::string_view supportDir, std::string_view runDir);

}  // namespace corvane::lifecycle
