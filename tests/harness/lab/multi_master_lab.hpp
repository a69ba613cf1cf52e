// A cluster's machines on one test machine: N masters (3 or 5, or 1) and workers, each a test host of its
// own (network, mount and UTS namespaces on 198.18.0.0/24, a real sshd, scratch layers over /etc, /usr,
// /var and /tmp) with the product installed as `cmake --install` lays it out, root's SSH key and
// known_hosts set up as an administrator would, and the node's host programs:
//   - stand-ins of the harness for systemctl, firewall-cmd, rpm, yum, ... (healthy, see HostTools);
//   - a stand-in kubeadm that makes certificates with openssl, writes the static pod manifests, adds
//     etcd members through a running one and changes the cluster's state in the API server, playing the
//     release of the installed kubeadm package (what it reads, refuses and deploys, the DNS add-on);
//   - a stand-in kubelet that runs the static pods for real: the etcd server program with the flags of
//     the manifest, and the API server's port relayed to the cluster's API server;
//   - the real keepalived, from the installed configuration, with VRRP on the lab network;
//   - the harness's real Docker engine (the node's /run/docker.sock) and a real registry holding the
//     release's images.
// The Kubernetes API server is the harness's double, one per lab, on the test's side of the network
// (198.18.0.2:6443); masters relay their port 6443 to it, so it answers on the virtual IP address and
// on every master, or directly as the external load balancer with `load_balancer`.
// Everything is stopped and removed when the object goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/hosts/docker_engine.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "harness/hosts/registry.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace corvane::testing {

struct LabOptions {
  int masters = 3;
  int workers = 1;
  std::string release = "v1.13.12";        // the description's k8sversion
  std::string kubeadm = "1.13.12-1.0.1";   // the installed kubeadm (and kubelet, kubectl) package version
  bool load_balancer = false;              // the description names an external load balancer (up --lb)
  bool shared_dir = false;                 // a directory every node sees at the same path (shared storage)
  std::string token = "abcdef.0123456789abcdef";  // the description's bootstrap token
};

// One member of an etcd member list.
struct LabMember {
  std::string name;
  std::string peer_url;
  bool started = false;  // it has a name (it ran at least once)
};

class MultiMasterLab {
 public:

  // Starts everything; ok() tells whether it did (why() says what failed).
  explicit MultiMasterLab(LabOptions options = {});
  ~MultiMasterLab();
  MultiMasterLab(const MultiMasterLab&) = delete;
  MultiMasterLab& operator=(const MultiMasterLab&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const LabOptions& options() const { return options_; }

  // Nodes are numbered masters first (0 is the first master), then workers.
  int nodes() const { return options_.masters + options_.workers; }
  int worker(int i) const { return options_.masters + i; }
  std::string address(int node) const { return hosts_->address(node); }
  // The virtual IP address of the masters, and the test's side of the network, where the API server
  // double and the registry listen (the external load balancer with `load_balancer`): both in the lab's
  // own slice of 198.18.0.0/24, so labs run side by side.
  std::string vip() const { return hosts_->lab().spare(0); }
  std::string api_address() const { return hosts_->client_address(); }
  // The lab network, whose registries the engines reach over plain HTTP.
  std::string network() const { return hosts_->lab().cidr(); }
  std::string hostname(int node) const { return hosts_->hostname(node); }
  // Where clients reach the API server: the load balancer, the virtual IP address, or a single master.
  std::string endpoint() const {
    return options_.load_balancer ? api_address() : options_.masters > 1 ? vip() : address(0);
  }
  // The description's image location in the lab registry (on the lab network, beside the API server
  // double), and the registry itself.
  std::string image() const { return registry_->address() + "/k8s"; }
  const Registry& registry() const { return *registry_; }
  // The image tag of the release for the installed kubeadm, and the release's etcd tag.
  const std::string& image_tag() const { return image_tag_; }
  const std::string& etcd_tag() const { return etcd_tag_; }

  // The shared directory (with `shared_dir`): the same path and the same files on every node.
  const std::string& shared_dir() const { return shared_dir_; }

  // The cluster description of the lab, as an administrator writes it.
  std::string Description() const;
  // Writes the description to /root/ha.yaml on the first master and runs "corvane up /root/ha.yaml".
  RunResult Up(const std::vector<std::string>& extra_words = {}) const;
  // Runs "/usr/bin/corvane <words>" as root on a node, stdin_text answering its questions.
  RunResult Corvane(int node, const std::vector<std::string>& words, const std::string& stdin_text = {},
                    int timeout_seconds = 900) const;
  // Where a run is cut off: the first stand-in call on `node` whose words begin with `call` (for example
  // "kubeadm reset" or "systemctl restart kubelet").
  struct CutOff {
    int node = 0;
    std::string call;
  };
  struct CutOffRun {
    RunResult result;  // of the killed run
    std::string call;  // the whole call it was cut off at; empty when the run ended without reaching it
  };
  // Runs corvane like Corvane, but kills it with SIGKILL, as a power cut or a lost session ends it, the
  // moment it reaches the cut-off: that call is held until the run is dead, and then fails without acting
  // (on another node, the hidden command that made it sees it fail).
  CutOffRun CorvaneCutOff(int node, const std::vector<std::string>& words, const std::string& stdin_text,
                          const CutOff& at, int timeout_seconds = 900) const;
  // Runs corvane like Corvane, but kills it with SIGKILL the first time a shell condition holds on a node
  // (looked at every 100 ms): for points no stand-in call marks, such as a file the run writes. `killed`
  // says whether the condition held before the run ended on its own.
  struct KilledRun {
    RunResult result;
    bool killed = false;
  };
  KilledRun CorvaneKilledWhen(int node, const std::vector<std::string>& words, int watched_node,
                              const std::string& condition, int timeout_seconds = 900) const;
  // While it lives, each run of "/usr/bin/corvane <words>" on a node (those words exactly, as another
  // master runs a hidden step there over SSH) dies with SIGKILL at its n-th rename of a file under
  // /etc/kubernetes, before that rename happens: for points between two writes of one step, which no
  // stand-in call marks and a watch cannot catch. tools/rename_kill.c is preloaded into those runs alone
  // by a script that stands in for the node's /usr/bin/corvane; every other run is as it was.
  class RenameKill {
   public:
    RenameKill(const MultiMasterLab& lab, int node, const std::vector<std::string>& words, int n);
    ~RenameKill();  // the node's /usr/bin/corvane back
    RenameKill(const RenameKill&) = delete;
    RenameKill& operator=(const RenameKill&) = delete;
    // "" once the script is in place, else what failed.
    const std::string& why() const { return why_; }
    // The target of the rename the last killed run died at; "" while none has died.
    std::string KilledAt() const;

   private:
    const MultiMasterLab& lab_;
    int node_;
    bool placed_ = false;
    std::string why_;
  };
  // Runs a shell script as root on a node (the node's PATH and HOME).
  RunResult Shell(int node, const std::string& script, int timeout_seconds = 120) const;

  // Puts images (names with their tags, "etcd:3.2.24") into a location of the lab registry
  // ("<registry address>/<path>") as a push would: each set is pushed once per build into a registry of
  // its own and then copied in (registry_seed.hpp). Returns "" once all are there, else what failed.
  std::string PushImages(const std::string& location, const std::vector<std::string>& names) const;
  // The images a cluster of a release row pulls from the description's image location (the lab pushes
  // its own row's when it starts): kube-proxy, pause and etcd under the tags the catalogue gives for the
  // release (k8sversion) and the installed kubeadm package version. Empty when the catalogue lacks the row.
  static std::vector<std::string> ReleaseImages(const std::string& release, const std::string& kubeadm);

  // Makes the stand-in kubeadm of a node misbehave (see its faults), or behave again.
  void SetFault(int node, const std::string& fault, const std::string& text = "") const;
  void ClearFaults(int node) const;

  // The master whose network interface holds the virtual IP address; none or several give nullopt.
  std::optional<int> VipHolder() const;
  // Polls the holder every half second until `done` accepts it or `seconds` pass; returns the last one seen.
  std::optional<int> WaitForVip(const std::function<bool(std::optional<int>)>& done, int seconds = 30) const;
  // The etcd member list as the member of a master answers it; empty when it does not answer.
  std::vector<LabMember> Members(int master) const;
  // etcdctl (v3) on a master against its own member, with the node's certificates.
  RunResult Etcdctl(int master, const std::string& args) const;

  const Sandbox& box(int node) const { return *nodes_.at(static_cast<size_t>(node)).box; }
  const HostTools& tools(int node) const { return *nodes_.at(static_cast<size_t>(node)).tools; }
  KubeApiDouble& api() const { return *api_; }
  const TestHosts& hosts() const { return *hosts_; }
  // The node's log of corvane runs (/var/log/corvane).
  std::string ProductLog(int node) const { return box(node).ReadFile("/var/log/corvane"); }
  // The fixed pauses shortened on the node, a line each: "<pid> <program> <seconds>" (tools/quick_pauses.c).
  std::string ShortenedPauses(int node) const { return box(node).ReadFile(CORVANE_QUICK_PAUSES_LOG); }
  // The tails of every node's lab logs (static pods, kubelet, keepalived) and sshd logs, for a failing
  // test's message.
  std::string Diagnostics() const;
  // The stand-in kubeadm and kubectl calls of a node, in order.
  std::vector<std::string> CallsOf(int node, const std::string& tool) const;

 private:
  struct Node {
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<HostTools> tools;
  };
  std::string Start();
  // The command that runs corvane on a node with stdin_text as its input; `first` is shell run before it,
  // in the process that becomes corvane.
  std::vector<std::string> CorvaneArgv(int node, const std::vector<std::string>& words, const std::string& stdin_text,
                                       const std::string& first = "") const;
  std::string PrepareNode(int node);

  LabOptions options_;
  std::string why_;
  std::string image_tag_;
  std::string etcd_tag_;
  std::string shared_dir_;
  std::unique_ptr<Registry> registry_;
  std::vector<Node> nodes_;  // outlive the hosts: their layers stay while the hosts' namespaces exist
  std::unique_ptr<TestHosts> hosts_;
  std::unique_ptr<KubeApiDouble> api_;
  // One engine per node, inside the node: its bind mounts name the node's files, it pulls over the lab.
  std::vector<std::unique_ptr<DockerEngine>> node_engines_;
};

}  // namespace corvane::testing
