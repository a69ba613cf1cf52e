// A product run on a node killed at its n-th rename under /etc/kubernetes (MultiMasterLab::RenameKill).
#include <string>
#include <string_view>
#include <vector>

#include "harness/lab/multi_master_lab.hpp"
#include "util/strings.hpp"

namespace corvane::testing {
namespace {

// The node's /usr/bin/corvane (the installed binary's symbolic link) waits under the kept name while the
// script stands in for it; the script is written beside it first and renamed into place.
constexpr std::string_view kProduct = "/usr/bin/corvane";
constexpr std::string_view kKept = "/usr/bin/.corvane-kept";
constexpr std::string_view kScriptNew = "/usr/bin/.corvane-rename-kill";

std::string Script(const std::string& binary, const std::vector<std::string>& words, int n) {
  const std::string line = utils::Join(words, " ");
  return "#!/bin/sh\n"
         "# The lab's corvane: \"" + line + "\" dies at its rename number " + std::to_string(n) +
         " under /etc/kubernetes.\n"
         "if [ \"$*\" = " + utils::ShellWord(line) + " ]; then\n"
         "  export LD_PRELOAD=" + utils::ShellWord(CORVANE_RENAME_KILL) + " KILL_AT_RENAME=" + std::to_string(n) +
         "\n"
         "fi\n"
         "exec " + utils::ShellWord(binary) + " \"$@\"\n";
}

}  // namespace

MultiMasterLab::RenameKill::RenameKill(const MultiMasterLab& lab, int node, const std::vector<std::string>& words,
                                       int n)
    : lab_(lab), node_(node) {
  const std::string product(kProduct), kept(kKept), script(kScriptNew);
  // Written and moved through the node's own view of its files (see CorvaneCutOff).
  RunResult binary = lab_.Shell(node_, "test ! -e " + kept + " && test ! -L " + kept + " && readlink -f " + product);
  const std::string real = utils::TrimSpace(binary.out);
  if (binary.status != 0 || real.empty() || real == product) {
    why_ = "the node's " + product + " is not the product's (" + real + binary.err + ")";
    return;
  }
  placed_ = true;
  RunResult placed = lab_.Shell(node_, "set -e; rm -f " CORVANE_RENAME_KILL_LOG "; printf '%s' " +
                                           utils::ShellWord(Script(real, words, n)) + " > " + script + "; chmod 0755 " +
                                           script + "; mv " + product + " " + kept + "; mv " + script + " " + product);
  if (placed.status != 0) why_ = "placing the script: " + placed.out + placed.err;
}

MultiMasterLab::RenameKill::~RenameKill() {
  if (!placed_) return;
  const std::string product(kProduct), kept(kKept);
  lab_.Shell(node_, "rm -f " + std::string(kScriptNew) + "; if [ -L " + kept + " ] || [ -e " + kept + " ]; then mv -f " +
                        kept + " " + product + "; fi");
}

std::string MultiMasterLab::RenameKill::KilledAt() const {
  // "<pid> <n> <target>" a line each; the last one counts.
  const std::vector<std::string> lines =
      utils::Split(utils::TrimSpace(lab_.Shell(node_, "cat " CORVANE_RENAME_KILL_LOG " 2>/dev/null").out), "\n");
  if (lines.empty() || lines.back().empty()) return "";
  const std::string& last = lines.back();
  const size_t pid_end = last.find(' ');
  const size_t n_end = pid_end == std::string::npos ? pid_end : last.find(' ', pid_end + 1);
  return n_end == std::string::npos ? "" : last.substr(n_end + 1);
}

}  // namespace corvane::testing
