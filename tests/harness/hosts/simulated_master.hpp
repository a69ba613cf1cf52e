// One simulated master for a single-master `up`: a sandbox (the node's files) inside a lab host (its
// network), healthy stand-in host tools, a stand-in kubeadm whose "init" leaves what a control plane
// leaves, a stand-in kubectl, a real Docker engine and registry holding the images a node pulls, and
// the Kubernetes API double listening inside the same lab host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/hosts/docker_engine.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/registry.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"

namespace corvane::testing {

class SimulatedMaster {
 public:
  // The bootstrap token the description carries.
  static constexpr const char* kToken = "abcdef.0123456789abcdef";
  static constexpr const char* kVersion = "v1.13.5";

  // Starts everything; ok() tells whether it did (why() says what failed).
  SimulatedMaster();
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Writes the single-master description at /tmp/ha.yaml on the node and runs "corvane up /tmp/ha.yaml".
  RunResult Up(const std::vector<std::string>& extra_words = {}) const;

  std::string address() const { return lab_->addr(0); }
  std::string image() const { return registry_->address() + "/k8s"; }
  const Sandbox& node() const { return *box_; }
  const HostTools& tools() const { return *tools_; }
  const KubeApiDouble& api() const { return *api_; }
  KubeApiDouble& api() { return *api_; }
  // Runs "corvane <words>" on the node with the environment of Up, stdin_text answering its questions.
  RunResult Corvane(const std::vector<std::string>& words, const std::string& stdin_text = {}) const {
    std::vector<std::string> argv = {CORVANE_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    return box_->RunCommand(lab_->InHost(0, argv),
                            RunOptions{.env = {{"DOCKER_HOST", engine_->host()},
                                               {"DOCKER_CONFIG", "/tmp/none"},
                                               {"HOME", "/tmp/home"}},
                                       .stdin_text = stdin_text,
                                       .timeout_seconds = 600});
  }
  // The stand-in calls of one tool ("kubeadm", "kubectl"), in order.
  std::vector<std::string> CallsOf(const std::string& tool) const;

 private:
  std::unique_ptr<NetworkLab> lab_;
  std::unique_ptr<DockerEngine> engine_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<KubeApiDouble> api_;
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<HostTools> tools_;
  std::string why_;
};

}  // namespace corvane::testing
