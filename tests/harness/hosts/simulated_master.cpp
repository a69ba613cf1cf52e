#include "harness/fakes/file_checks.hpp"
#include "harness/hosts/simulated_master.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Starts the API double with its listening socket inside lab host k, so the product running there
// reaches it at 127.0.0.1; the calling thread returns to its own network namespace afterwards.
std::unique_ptr<KubeApiDouble> ApiInHost(const NetworkLab& lab, int k) {
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) return nullptr;
  if (!lab.Enter(k)) {
    ::close(own);
    return nullptr;
  }
  auto api = std::make_unique<KubeApiDouble>();
  const bool back = ::setns(own, CLONE_NEWNET) == 0;
  ::close(own);
  if (!back) std::abort();  // the rest of the test would run in the wrong network
  return api;
}

// The installed scripts, templates and manifests, where the product reads them.
void InstallSupportFiles(const Sandbox& box) {
  for (const auto& f : fs::directory_iterator(std::string(CORVANE_SOURCE_DIR) + "/share/corvane")) {
    const bool exec = (fs::status(f.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    box.WriteFile("/usr/local/share/kubeadm/corvane/" + f.path().filename().string(), Slurp(f.path()),
                  exec ? 0755 : 0644);
  }
  for (const auto& f : fs::directory_iterator(std::string(CORVANE_BUILD_DIR) + "/share/kubeadm")) {
    box.WriteFile("/usr/local/share/kubeadm/" + f.path().filename().string(), Slurp(f.path()));
  }
}

}  // namespace

SimulatedMaster::SimulatedMaster() {
  lab_ = std::make_unique<NetworkLab>(1);
  engine_ = std::make_unique<DockerEngine>();
  if (!engine_->ok()) {
    why_ = "dockerd did not start:\n" + engine_->StartupLog();
    return;
  }
  registry_ = std::make_unique<Registry>();
  if (!registry_->ok()) {
    why_ = "the registry did not start:\n" + registry_->StartupLog();
    return;
  }
  // The images a node pulls to prove registry access.
  for (const std::string& ref : {image() + "/kube-proxy:" + kVersion, image() + "/pause:3.1"}) {
    std::string import_error;
    if (!engine_->ImportImage(ref, &import_error) || engine_->Docker({"push", ref}).status != 0 ||
        engine_->Docker({"rmi", ref}).status != 0) {
      why_ = "could not place " + ref + " in the registry: " + import_error;
      return;
    }
  }

  api_ = ApiInHost(*lab_, 0);
  if (!api_) {
    why_ = "could not start the API double inside the lab host";
    return;
  }
  api_->SetVersion(kVersion);
  api_->AddNode({"master-0", {{"node-role.kubernetes.io/master", ""}}, {{"InternalIP", address()}}});
  api_->AddSecret("kube-system", "bootstrap-token-abcdef", "bootstrap.kubernetes.io/token",
                  {{"token-id", "abcdef"},
                   {"token-secret", "0123456789abcdef"},
                   {"usage-bootstrap-authentication", "true"},
                   {"usage-bootstrap-signing", "true"}});

  box_ = std::make_unique<Sandbox>();
  tools_ = std::make_unique<HostTools>(*box_);
  tools_->Healthy();
  tools_->SetPackage("kubeadm", "kubeadm-1.13.5-1.0.2.el7.x86_64");
  InstallSupportFiles(*box_);
  // What the kubelet package installs.
  box_->WriteFile("/etc/systemd/system/kubelet.service.d/10-kubeadm.conf", "[Service]\n");
  // kubeadm: "reset" does nothing; "init" leaves the administrator kubeconfig (for the API double), the
  // etcd manifest and its certificates, and prints the join line.
  fs::create_directories(box_->StateDir());
  std::ofstream(box_->StateDir() + "/admin.conf") << api_->AdminKubeconfig();
  box_->AddStandIn("kubeadm",
                   "[ \"$1\" = init ] || exit 0\n"
                   "mkdir -p /etc/kubernetes/manifests /etc/kubernetes/pki/etcd\n"
                   "cp \"$STATE/admin.conf\" /etc/kubernetes/admin.conf\n"
                   "for f in server.crt server.key ca.crt; do echo x > /etc/kubernetes/pki/etcd/$f; done\n"
                   "printf 'spec:\\n  containers:\\n  - command:\\n    - etcd\\n    - --name=master-0\\n"
                   "    image: " + image() + "/etcd:3.2.24\\n' > /etc/kubernetes/manifests/etcd.yaml\n"
                   "echo 'Your Kubernetes master has initialized successfully!'\n"
                   "echo 'You can now join any number of machines by running the following on each node'\n"
                   "echo\n"
                   "echo '  kubeadm join " + address() + ":6443 --token " + kToken +
                       " --discovery-token-ca-cert-hash sha256:0f1e'\n");
  box_->AddStandIn("kubectl", "exit 0");
}

RunResult SimulatedMaster::Up(const std::vector<std::string>& extra_words) const {
  box_->WriteFile("/tmp/ha.yaml", "clusters:\n- name: lab\n  nodes:\n  - " + address() + "\n  image: " + image() +
                                      "\n  k8sversion: " + kVersion + "\n  token: " + kToken + "\n");
  std::vector<std::string> argv = {CORVANE_BINARY, "up", "/tmp/ha.yaml"};
  argv.insert(argv.end(), extra_words.begin(), extra_words.end());
  // HOME is a node path, so what the environment script writes there stays in the sandbox.
  return box_->RunCommand(lab_->InHost(0, argv),
                          RunOptions{.env = {{"DOCKER_HOST", engine_->host()},
                                             {"DOCKER_CONFIG", "/tmp/none"},
                                             {"HOME", "/tmp/home"}},
                                     .timeout_seconds = 600});
}

std::vector<std::string> SimulatedMaster::CallsOf(const std::string& tool) const {
  std::vector<std::string> out;
  for (const std::string& c : box_->Calls()) {
    if (c.starts_with(tool + " ")) out.push_back(c);
  }
  return out;
}

}  // namespace corvane::testing
