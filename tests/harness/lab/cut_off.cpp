// A corvane run killed at a chosen stand-in call (MultiMasterLab::CorvaneCutOff).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/lab/multi_master_lab.hpp"
#include "util/strings.hpp"

namespace corvane::testing {
namespace {

// Run by every stand-in call of the node once recorded. The first call whose words begin with the text
// of cut-off-at claims it (the rename lets only one call do so), says which call it is, and is held until
// the test has killed the run; then it fails, so the call never acts. Held for two minutes at most.
constexpr std::string_view kCutOffScript = R"sh(#!/bin/sh
S=/var/lib/corvane-standins/state
[ -f "$S/cut-off-at" ] || exit 0
case "$*" in "$(cat "$S/cut-off-at")"*) ;; *) exit 0 ;; esac
mv "$S/cut-off-at" "$S/cut-off-claimed" 2>/dev/null || exit 0
echo "$*" > "$S/cut-off-call.new" && mv "$S/cut-off-call.new" "$S/cut-off-call"
n=0
while [ ! -f "$S/cut-off-released" ] && [ "$n" -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done
exit 1
)sh";

// The stand-ins' state directory on a node (see HostTools), and the file in it where the run writes its
// process ID before it becomes corvane.
constexpr std::string_view kStateDir = "/var/lib/corvane-standins/state";
constexpr const char* kDriverPid = "driver.pid";

bool IsCorvane(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "corvane";
}

}  // namespace

MultiMasterLab::CutOffRun MultiMasterLab::CorvaneCutOff(int node, const std::vector<std::string>& words,
                                                        const std::string& stdin_text, const CutOff& at,
                                                        int timeout_seconds) const {
  // Written and removed through the node's own view of its files: the node's overlay does not see changes
  // made beneath it once it has looked a name up.
  const std::string dir(kStateDir);
  RunResult armed = Shell(at.node, "set -e; cd " + dir + "; rm -f cut-off-* " + std::string(kDriverPid) +
                                       "; printf '%s' " + utils::ShellWord(at.call) + " > cut-off-at; printf '%s' " +
                                       utils::ShellWord(kCutOffScript) + " > on-call; chmod 0755 on-call");
  if (armed.status != 0) return {armed, ""};

  CutOffRun run;
  std::atomic<bool> ended = false;
  std::thread driver([&] {
    run.result = RunToCompletion(CorvaneArgv(node, words, stdin_text, "echo $$ > " + dir + "/" + kDriverPid + "; "),
                                 timeout_seconds);
    ended = true;
  });
  // Kill the run once a call claims the cut-off; stop watching when the run ends first.
  while (!ended) {
    if (tools(at.node).HasState("cut-off-call")) {
      run.call = utils::TrimSpace(tools(at.node).State("cut-off-call"));
      const std::string pid_text = utils::TrimSpace(tools(node).State(kDriverPid));
      const pid_t pid = pid_text.empty() ? 0 : static_cast<pid_t>(std::stol(pid_text));
      if (pid > 0 && IsCorvane(pid)) ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Shell(at.node, "touch " + dir + "/cut-off-released");
  driver.join();
  Shell(at.node, "rm -f " + dir + "/on-call " + dir + "/cut-off-*");
  return run;
}

MultiMasterLab::KilledRun MultiMasterLab::CorvaneKilledWhen(int node, const std::vector<std::string>& words,
                                                            int watched_node, const std::string& condition,
                                                            int timeout_seconds) const {
  const std::string dir(kStateDir);
  KilledRun run;
  RunResult cleared = Shell(node, "rm -f " + dir + "/" + kDriverPid);
  if (cleared.status != 0) {
    run.result = cleared;
    return run;
  }
  std::atomic<bool> ended = false;
  std::thread driver([&] {
    run.result = RunToCompletion(CorvaneArgv(node, words, "", "echo $$ > " + dir + "/" + kDriverPid + "; "),
                                 timeout_seconds);
    ended = true;
  });
  while (!ended) {
    if (Shell(watched_node, condition, 10).status == 0) {
      const std::string pid_text = utils::TrimSpace(tools(node).State(kDriverPid));
      const pid_t pid = pid_text.empty() ? 0 : static_cast<pid_t>(std::stol(pid_text));
      if (pid > 0 && IsCorvane(pid) && ::kill(pid, SIGKILL) == 0) run.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  driver.join();
  return run;
}

}  // namespace corvane::testing
