// A guided run of corvane on simulated nodes: each node is a sandbox (private mount namespace with scratch
// layers over /etc, /usr, /var and /tmp) whose host tools are stand-ins answering from a state directory,
// so nothing on this machine changes. Prints each command and what corvane answered.
#include <cstdio>
#include <string>
#include <vector>

#include "demo/intro_steps.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/simulated_master.hpp"
#include "harness/hosts/standins/host_tools.hpp"

using corvane::testing::HostTools;
using corvane::testing::RunOptions;
using corvane::testing::Sandbox;
using corvane::testing::SimulatedMaster;

namespace {

void Show(const Sandbox& node, const std::string& title, const std::vector<std::string>& args,
          const RunOptions& opts = {}) {
  std::string line = "corvane";
  for (const auto& a : args) line += " " + a;
  std::printf("\n\033[1m# %s\n$ %s\033[0m", title.c_str(), line.c_str());
  auto r = node.Run(args, opts);
  std::printf("%s%s(exit status %d)\n", r.out.c_str(), r.err.c_str(), r.status);
}

}  // namespace

int main() {
  const RunOptions color{.env = {{"TERM", "xterm-256color"}}};
  {
    Sandbox node;
    for (const corvane::demo::Step& step : corvane::demo::IntroSteps()) {
      RunOptions opts = step.color ? color : RunOptions{};
      opts.as_nobody = step.as_nobody;
      Show(node, step.title, step.args, opts);
    }
  }
  {
    Sandbox node;
    HostTools tools(node);
    tools.Healthy();
    Show(node, "A healthy simulated master", {"dry-run", "master"}, color);
  }
  {
    Sandbox node;
    HostTools tools(node);
    tools.Healthy();
    tools.SetOpenPorts({"22/tcp"});
    tools.SetMasquerade(false);
    tools.SetSelinux("Enforcing");
    tools.SetUnit("docker", "inactive", "dead", "disabled");
    Show(node, "A simulated master with closed ports, no masquerading, SELinux enforcing, docker stopped",
         {"dry-run", "master"}, color);
    Show(node, "The same node repaired where corvane can (--assume=yes)", {"dry-run", "master", "--assume=yes"}, color);
    std::printf("\nfirewall ports opened on the simulated node:\n%s", tools.State("fw/ports").c_str());
  }
  {
    // A whole single-master set-up: kubeadm is a stand-in, the Docker engine and registry are real,
    // the Kubernetes API is the test double.
    SimulatedMaster master;
    if (!master.ok()) {
      std::printf("\nthe simulated master could not start: %s\n", master.why().c_str());
      return 1;
    }
    std::printf("\n\033[1m# A single master set up from its description\n$ cat /tmp/ha.yaml\033[0m\n");
    auto r = master.Up();
    std::printf("%s\033[1m$ corvane up /tmp/ha.yaml\033[0m%s%s(exit status %d)\n",
                master.node().ReadFile("/tmp/ha.yaml").c_str(), r.out.c_str(), r.err.c_str(), r.status);
    std::printf("\nkubeadm and kubectl as the node saw them:\n");
    for (const char* tool : {"kubeadm", "kubectl"}) {
      for (const auto& call : master.CallsOf(tool)) std::printf("  %s\n", call.c_str());
    }
  }
  return 0;
}
