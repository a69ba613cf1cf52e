/*
 * Builds the upgrade command's user-facing texts from the action word as typed, so "update" and
 * "upgrade" runs are worded alike.
 */
#include "upgrade/action.hpp"

#include <fmt/format.h>

namespace corvane::upgrade {

// The guard keeps size()-1 from wrapping on an empty word. "upgrade" gives "upgrad", so the prompt
// says "upgrading".
std::string Action::stem() const { return word.empty() ? std::string() : word.substr(0, word.size() - 1); }

std::string ConfirmationPrompt(const Action& action, std::string_view target_base) {
  // With "upgrade" and base "1.13.5", this reads "...will upgrade this cluster to the latest
  // version(1.13.5)" and "before upgrading the cluster, as the upgrade may fail".
  return fmt::format(
      "[WARNING] This action will {} this cluster to the latest version({}).\n"
      "[WARNING] You must take a backup before {}ing the cluster, as the {} may fail. \n"
      "[PROMPT] Do you want to continue {}ing your cluster?",
      action.word, target_base, action.stem(), action.word, action.stem());
}

std::string UsageText(const Action& action) {
  const std::string& w = action.word;
  return fmt::format(
      "corvane {0} Usage:\n    corvane {0} --registry={1}\n\nExamples:\n"
      "\t# {0} cluster with specified image repository\n\t$ corvane {0} --registry={1}\n\n"
      "\t# {0} cluster without specified image repository\n\t$ corvane {0}\n",
      w, kExampleRegistry);
}

std::string WorkerInstructions(const Action& action, std::string_view target, std::string_view program_version) {
  // The positional arguments are {0} the word, {1} the example worker, {2} the target
  // version-release in the package names and {3} this program's version.
  return fmt::format(
      "Please {0} the worker nodes in your cluster and do the following:\n"
      "\t\t1. On Master: kubectl drain {1} --ignore-daemonsets\n"
      "\t\t2. On Worker1: yum install -y kubeadm-{2}.el7 kubelet-{2}.el7 kubectl-{2}.el7 corvane-{3}.el7\n"
      "\t\t3. On Worker1: systemctl restart kubelet\n"
      "\t\t4. On Master: kubectl uncordon {1}\n"
      "\t\t5. Verify the {0} on master node: kubectl get nodes\n\t",
      action.word, kExampleWorker, target, program_version);
}

// With no '-', find returns npos and substr keeps the whole string.
std::string TargetBase(std::string_view target) { return std::string(target.substr(0, target.find('-'))); }

}  // namespace corvane::upgrade
