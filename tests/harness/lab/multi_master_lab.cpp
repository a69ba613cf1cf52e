#include "harness/lab/multi_master_lab.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/owned_scratch.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/machine_slot.hpp"
#include "harness/hosts/node_layers.hpp"
#include "harness/lab/registry_seed.hpp"
#include "release/catalogue.hpp"
#include "util/strings.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// The node's search path and a minimal environment, as root's login has it.
const std::vector<std::string> kNodeEnv = {"env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "HOME=/root", "LANG=C.UTF-8", "TERM=dumb"};

// The lab's own files on a node: the stand-ins' shared settings and the credentials they use.
constexpr std::string_view kLabDir = "/var/lib/corvane-lab";
constexpr std::string_view kStandinDir = "/var/lib/corvane-standins/state";

std::string StandinSource(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "/tests/harness/lab/standins/" + name;
}

// The newest etcd server the harness has: the stand-in kubelet runs it for the etcd static pod.
std::string EtcdProgram() { return EtcdServers().front().binary; }

}  // namespace

MultiMasterLab::MultiMasterLab(LabOptions options) : options_(std::move(options)) {
  try {
    // Bringing a lab up is the CPU-bound part of a lab suite (every node's engine, keys, installs); what
    // follows mostly waits. So labs of suites side by side come up at most two at a time, and then
    // overlap in their waiting.
    MachineSlot start("lab-start", 2, std::chrono::seconds(1800));
    why_ = Start();
  } catch (const std::exception& e) {
    why_ = std::string("lab set-up failed: ") + e.what();
  }
}

MultiMasterLab::~MultiMasterLab() {
  // For a look at where a suite's time goes: every node's product log, kept where the variable says.
  if (const char* keep = std::getenv("CORVANE_LAB_KEEP_LOGS"); keep != nullptr && *keep != '\0' && hosts_) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (int n = 0; n < nodes(); ++n) {
      std::ofstream(fmt::format("{}/{}-{}-node{}.log", keep, ::getpid(), static_cast<const void*>(this), n))
          << box(n).ReadFile("/var/log/corvane");
    }
  }
  node_engines_.clear();
  api_.reset();
  registry_.reset();
  hosts_.reset();
  nodes_.clear();
  if (!shared_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(shared_dir_, ec);
  }
}

std::string MultiMasterLab::Start() {
  // The catalogue's look-ups log; the lab keeps its own console quiet.
  olog::ScopedConsoleCapture quiet_console;
  olog::ScopedLogCapture quiet_log;
  auto tag = release::GetImageTag(options_.release, options_.kubeadm);
  auto row = release::GetReleaseData(options_.kubeadm, true);
  if (!tag || !row) return "the release " + options_.release + " is not in the catalogue for kubeadm " + options_.kubeadm;
  image_tag_ = *tag;
  etcd_tag_ = row->Etcd;

  if (options_.shared_dir) {
    // Outside every directory a node layers over, so all nodes see the one directory, as with a network
    // file system mounted at the same place everywhere.
    fs::create_directories("/srv");
    shared_dir_ = MakeOwnedScratch("/srv", "corvane-lab-share-");
  }

  for (int n = 0; n < nodes(); ++n) {
    nodes_.push_back(Node{std::make_unique<Sandbox>(), nullptr});
    nodes_.back().tools = std::make_unique<HostTools>(*nodes_.back().box);
  }
  TestHostsOptions host_options;
  host_options.sshd_log_level = "VERBOSE";  // every session and its command, for the tests' and benchmarks' eyes
  for (int n = 0; n < nodes(); ++n) {
    host_options.hostnames.push_back(n < options_.masters ? "master-" + std::to_string(n)
                                                           : "worker-" + std::to_string(n - options_.masters));
  }
  hosts_ = std::make_unique<TestHosts>(nodes(), host_options);

  // This thread is on the test's side of the lab network now: the API server double listens here.
  // The cluster CA and the administrator's certificate live as long as kubeadm makes them.
  KubeApiDoubleOptions api_options{.bind_address = api_address(),
                                   .port = 6443,
                                   .ip_sans = {vip()},
                                   .ca_seconds = 10L * 365 * 24 * 3600,
                                   .cert_seconds = 365L * 24 * 3600};
  for (int n = 0; n < options_.masters; ++n) api_options.ip_sans.push_back(address(n));
  api_ = std::make_unique<KubeApiDouble>(api_options);
  // The registry beside it, with the release's images.
  registry_ = std::make_unique<Registry>("", "", api_address());
  if (!registry_->ok()) return "the registry did not start:\n" + registry_->StartupLog();
  if (std::string failed = PushImages(image(), ReleaseImages(options_.release, options_.kubeadm)); !failed.empty()) {
    return failed;
  }

  for (int n = 0; n < nodes(); ++n) {
    if (std::string failed = PrepareNode(n); !failed.empty()) return failed;
  }
  return "";
}

std::string MultiMasterLab::PrepareNode(int n) {
  const Sandbox& node = box(n);
  const HostTools& host_tools = tools(n);
  host_tools.Healthy();
  for (const char* package : {"kubeadm", "kubelet", "kubectl"}) {
    host_tools.SetPackage(package, std::string(package) + "-" + options_.kubeadm + ".el7.x86_64");
  }
  host_tools.SetPackage("corvane", "corvane-2.1.0-3.el7.x86_64");
  // The administrator opened the firewall for VRRP, as the node check asks.
  const std::string vrrp = "ACCEPT     vrrp --  anywhere             vrrp.mcast.net\n";
  host_tools.SetChain("INPUT_direct", vrrp);
  host_tools.SetChain("OUTPUT_direct", vrrp);
  // What the kubelet package installs, and the keepalived package's configuration directory.
  node.WriteFile("/etc/systemd/system/kubelet.service.d/10-kubeadm.conf", "[Service]\n");
  node.WriteFile("/etc/sysconfig/kubelet", "KUBELET_EXTRA_ARGS=\n");
  // The product's fixed pauses (the etcd health check's 35 s, the kubelet's 15 s) last one second here.
  node.WriteFile("/etc/ld.so.preload", std::string(CORVANE_QUICK_PAUSES) + "\n");
  node.MakeDirectory("/etc/keepalived");

  // The stand-ins: kubeadm and kubectl on the search path, services behind the stand-in systemctl.
  node.WriteFile("/usr/bin/kubeadm", Slurp(StandinSource("kubeadm")), 0755);
  node.WriteFile("/usr/bin/kubectl", Slurp(StandinSource("kubectl")), 0755);
  for (const char* service : {"kubelet", "keepalived", "docker"}) {
    node.WriteFile(std::string(kStandinDir) + "/services/" + service, Slurp(StandinSource(service)), 0755);
  }
  const std::string lab(kLabDir);
  node.WriteFile(lab + "/lib.sh", Slurp(StandinSource("lib.sh")));
  node.WriteFile(lab + "/kubeadm-release.sh", Slurp(StandinSource("kubeadm-release.sh")));
  node.WriteFile(lab + "/kubelet-pods", Slurp(StandinSource("kubelet-pods")), 0755);
  node.WriteFile(lab + "/env", "LAB_ADDRESS=" + address(n) + "\nLAB_API=https://" + api_address() +
                                   ":6443\nLAB_ETCD=" + EtcdProgram() + "\n");
  node.WriteFile(lab + "/api-ca.crt", api_->ca().cert_pem);
  node.WriteFile(lab + "/api-ca.key", api_->ca().key_pem, 0600);
  node.WriteFile(lab + "/client.crt", api_->admin().cert_pem);
  node.WriteFile(lab + "/client.key", api_->admin().key_pem, 0600);
  // The administrator kubeconfig kubeadm writes: the cluster's endpoint, the cluster CA.
  std::string admin = api_->AdminKubeconfig();
  const std::string from = api_->server(), to = "https://" + endpoint() + ":6443";
  if (size_t at = admin.find(from); at != std::string::npos) admin.replace(at, from.size(), to);
  node.WriteFile(lab + "/admin.conf", admin, 0600);

  if (std::string failed = LayNode(*hosts_, n, node, NodeLayout{.install_product = true, .own_run = true});
      !failed.empty()) {
    return failed;
  }
  // Started once the node's layers are in place, so that the engine sees the node's files.
  node_engines_.push_back(std::make_unique<DockerEngine>(DockerEngineOptions{
      .enter = hosts_->EnterArgv(n),
      .extra_hosts = {"unix:///run/docker.sock"},
      .insecure_registries = {network()},
      .parent_dir = "/srv"}));
  if (!node_engines_.back()->ok()) {
    return "the engine of node " + std::to_string(n) + " did not start:\n" + node_engines_.back()->StartupLog();
  }
  // Root's key reaches every node; known_hosts names them all.
  const std::string ssh = hosts_->root_home(n) + "/.ssh";
  fs::copy_file(hosts_->client_key(), ssh + "/id_ed25519", fs::copy_options::overwrite_existing);
  fs::permissions(ssh + "/id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(hosts_->known_hosts_file(), ssh + "/known_hosts", fs::copy_options::overwrite_existing);
  return "";
}

std::string MultiMasterLab::Description() const {
  std::ostringstream d;
  d << "clusters:\n- name: lab\n";
  if (options_.load_balancer) {
    d << "  load_balancer: " << api_address() << "\n";
  } else if (options_.masters > 1) {
    d << "  vip: " << vip() << "\n";
  }
  d << "  nodes:\n";
  for (int n = 0; n < options_.masters; ++n) d << "  - " << address(n) << "\n";
  d << "  private_key: /root/.ssh/id_ed25519\n"
    << "  user: root\n"
    << "  image: " << image() << "\n"
    << "  k8sversion: " << options_.release << "\n"
    << "  token: " << options_.token << "\n";
  return d.str();
}

RunResult MultiMasterLab::Up(const std::vector<std::string>& extra_words) const {
  // Private, as the description holds the cluster's bootstrap token.
  const std::string path = hosts_->root_home(0) + "/ha.yaml";
  std::ofstream(path, std::ios::trunc) << Description();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> words = {"up", "/root/ha.yaml"};
  words.insert(words.end(), extra_words.begin(), extra_words.end());
  return Corvane(0, words);
}

std::vector<std::string> MultiMasterLab::CorvaneArgv(int node, const std::vector<std::string>& words,
                                                     const std::string& stdin_text, const std::string& first) const {
  const std::string input = hosts_->root_home(node) + "/.corvane-stdin";
  std::ofstream(input, std::ios::trunc) << stdin_text;
  std::vector<std::string> argv = hosts_->EnterArgv(node);
  argv.insert(argv.end(), kNodeEnv.begin(), kNodeEnv.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", first + "exec \"$@\" < /root/.corvane-stdin", "sh", "/usr/bin/corvane"});
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

RunResult MultiMasterLab::Corvane(int node, const std::vector<std::string>& words, const std::string& stdin_text,
                                  int timeout_seconds) const {
  return RunToCompletion(CorvaneArgv(node, words, stdin_text), timeout_seconds);
}

RunResult MultiMasterLab::Shell(int node, const std::string& script, int timeout_seconds) const {
  std::vector<std::string> argv = kNodeEnv;
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  return hosts_->Run(node, argv, timeout_seconds);
}

std::vector<std::string> MultiMasterLab::ReleaseImages(const std::string& release, const std::string& kubeadm) {
  olog::ScopedConsoleCapture quiet_console;
  olog::ScopedLogCapture quiet_log;
  auto tag = release::GetImageTag(release, kubeadm);
  auto row = release::GetReleaseData(kubeadm, true);
  if (!tag || !row) return {};
  // kube-proxy under the image tag of the installed kubeadm (what a worker's join pulls) and under the
  // release's tag (what the pre-flight pulls); they differ for releases with package builds.
  std::vector<std::string> images = {"kube-proxy:" + *tag, "pause:" + row->Pause, "etcd:" + row->Etcd};
  if (release != *tag) images.push_back("kube-proxy:" + release);
  return images;
}

std::string MultiMasterLab::PushImages(const std::string& location, const std::vector<std::string>& names) const {
  // Made and pushed once per build (the pushing engine compresses every layer), then copied in: what a
  // node pulls is the same.
  if (names.empty()) return "";
  const std::string prefix = registry_->address() + "/";
  if (!location.starts_with(prefix)) return location + " is not in the lab registry " + registry_->address();
  std::string why;
  const std::string seed = SeededRegistryStorage(location.substr(prefix.size()), names, &why);
  if (seed.empty()) return why;
  return registry_->AddStorage(seed);
}

// Through the node itself: a file made in a mounted overlay's upper layer from outside may stay unseen
// inside (the overlay remembers that the name was absent).
void MultiMasterLab::SetFault(int node, const std::string& fault, const std::string& text) const {
  const std::string dir = std::string(kLabDir) + "/faults";
  Shell(node, "mkdir -p " + dir + " && printf '%s' " + utils::ShellWord(text) + " > " + dir + "/" + fault, 30);
}

void MultiMasterLab::ClearFaults(int node) const { Shell(node, "rm -rf " + std::string(kLabDir) + "/faults"); }

std::optional<int> MultiMasterLab::VipHolder() const {
  std::optional<int> holder;
  for (int n = 0; n < options_.masters; ++n) {
    RunResult r = Shell(n, "ip -4 -o addr show dev eth0");
    if (r.out.find(" " + vip() + "/") == std::string::npos) continue;
    if (holder) return std::nullopt;
    holder = n;
  }
  return holder;
}

std::optional<int> MultiMasterLab::WaitForVip(const std::function<bool(std::optional<int>)>& done,
                                              int seconds) const {
  std::optional<int> holder = VipHolder();
  Eventually([&] { return done(holder = VipHolder()); }, std::chrono::seconds(seconds), std::chrono::milliseconds(500));
  return holder;
}

RunResult MultiMasterLab::Etcdctl(int master, const std::string& args) const {
  return Shell(master,
               "ETCDCTL_API=3 exec etcdctl --endpoints https://127.0.0.1:2379 --cacert /etc/kubernetes/pki/etcd/ca.crt "
               "--cert /etc/kubernetes/pki/etcd/server.crt --key /etc/kubernetes/pki/etcd/server.key "
               "--dial-timeout=2s --command-timeout=10s " +
                   args);
}

std::vector<LabMember> MultiMasterLab::Members(int master) const {
  RunResult r = Etcdctl(master, "member list -w json");
  std::vector<LabMember> out;
  if (r.status != 0) return out;
  nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
  if (list.is_discarded()) return out;
  for (const auto& m : list.value("members", nlohmann::json::array())) {
    LabMember member;
    member.name = m.value("name", "");
    member.started = !member.name.empty();
    const auto peers = m.value("peerURLs", nlohmann::json::array());
    if (!peers.empty()) member.peer_url = peers.front().get<std::string>();
    out.push_back(std::move(member));
  }
  return out;
}

std::string MultiMasterLab::Diagnostics() const {
  std::string out;
  for (int n = 0; n < nodes(); ++n) {
    out += "==== " + hostname(n) + " (" + address(n) + ")\n";
    RunResult r = Shell(n, "cd /var/lib/corvane-lab && for f in kubelet.log pods/kubelet.log pods/etcd.log "
                           "pods/kube-apiserver.log keepalived/keepalived.log; do [ -f $f ] || continue; "
                           "echo \"-- $f\"; tail -n 15 $f; done; echo '-- calls'; tail -n 15 /var/lib/corvane-standins/calls.log");
    out += r.out + r.err;
    const std::string log = ProductLog(n);
    out += "-- /var/log/corvane\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    const std::string sshd = hosts_->SshdLog(n);
    out += "-- sshd\n" + sshd.substr(sshd.size() > 1500 ? sshd.size() - 1500 : 0);
  }
  return out;
}

std::vector<std::string> MultiMasterLab::CallsOf(int node, const std::string& tool) const {
  std::vector<std::string> out;
  for (const std::string& c : tools(node).Calls()) {
    if (c.starts_with(tool + " ")) out.push_back(c);
  }
  return out;
}

}  // namespace corvane::testing
