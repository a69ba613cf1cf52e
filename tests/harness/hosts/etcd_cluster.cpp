#include "harness/hosts/etcd_cluster.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/fakes/command.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
// Built once on first call; the first entry is the constructor's default server.
const std::vector<EtcdServer>& EtcdServers() {
  // The older release's path is where scripts/install-deps unpacks it.
  static const std::vector<EtcdServer> servers = {
      {"3.4", "/usr/bin/etcd"},
      {"3.3", "/opt/corvane-test/etcd-3.3/usr/bin/etcd"},
  };
  return servers;
}

EtcdCluster::EtcdCluster(const NetworkLab& lab, int members, EtcdServer server)
    : lab_(lab), server_(std::move(server)), members_(lab.size()) {
  // Checked before mkdtemp, so a missing binary throws without leaving a directory behind.
  if (::access(server_.binary.c_str(), X_OK) != 0) {
    throw std::runtime_error("etcd " + server_.version + " is not installed at " + server_.binary +
                             " (scripts/install-deps installs it)");
  }
  char tmpl[] = "/var/tmp/corvane-etcd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // One CA; one server certificate valid for loopback and every lab address, also used as the client
  // certificate, as the nodes do with their member certificate.
  std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (int k = 0; k < lab.size(); ++k) san += ",IP:" + lab.addr(k);
  std::ofstream(dir_ + "/ext.cnf") << san << "\nextendedKeyUsage=serverAuth,clientAuth\n";
  MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=etcd-ca",
           "-keyout", dir_ + "/ca.key", "-out", ca()},
          "etcd test set-up");
  MustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=etcd-member", "-keyout", key(),
           "-out", dir_ + "/server.csr"},
          "etcd test set-up");
  // Signs the CSR with the CA, applying the SAN and both key usages from ext.cnf.
  MustRun({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", ca(), "-CAkey", dir_ + "/ca.key",
           "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/ext.cnf", "-out", cert()},
          "etcd test set-up");

  std::string initial;
  for (int k = 0; k < members; ++k) {
    if (k) initial += ",";
    initial += Name(k) + "=https://" + lab.addr(k) + ":2380";
  }
  initial_cluster_ = initial;
  // All members are started before any is checked, because a new cluster's members wait for their
  // peers.
  for (int k = 0; k < members; ++k) Start(k, initial, "new");
  for (int k = 0; k < members; ++k) {
    if (!Eventually([&] { return Ready(k); }, std::chrono::seconds(30))) {
      throw std::runtime_error("etcd member " + Name(k) + " did not become ready; see " + dir_ + "/" + Name(k) + ".log");
    }
  }
}

EtcdCluster::~EtcdCluster() {
  // The member processes are destroyed before the directory holding their data, certificates and
  // logs is removed.
  members_.clear();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void EtcdCluster::Start(int k, const std::string& initial_cluster, const std::string& state) {
  const std::string a = lab_.addr(k);
  std::vector<std::string> argv = lab_.InHost(
      k, {server_.binary, "--name", Name(k), "--data-dir", DataDir(k),
          "--listen-client-urls", "https://127.0.0.1:2379,https://" + a + ":2379",
          "--advertise-client-urls", "https://" + a + ":2379",
          "--listen-peer-urls", "https://" + a + ":2380",
          "--initial-advertise-peer-urls", "https://" + a + ":2380",
          "--initial-cluster", initial_cluster, "--initial-cluster-state", state,
          "--cert-file", cert(), "--key-file", key(), "--trusted-ca-file", ca(), "--client-cert-auth",
          "--peer-cert-file", cert(), "--peer-key-file", key(), "--peer-trusted-ca-file", ca(),
          "--peer-client-cert-auth"});
  // Replaces whatever was in slot k; the log is named after the member.
  members_.at(k) = std::make_unique<BackgroundProcess>(argv, dir_ + "/" + Name(k) + ".log");
}

void EtcdCluster::StartJoining(int k, const std::string& initial_cluster) {
  Start(k, initial_cluster, "existing");
  if (!Eventually([&] { return Ready(k); }, std::chrono::seconds(30))) {
    throw std::runtime_error("joining etcd member " + Name(k) + " did not become ready");
  }
}

void EtcdCluster::Stop(int k) { members_.at(k).reset(); }

void EtcdCluster::Pause(int k) {
  // A negative pid signals the process group with that id; nothing is sent when the slot is empty
  // or never started.
  if (members_.at(k) && members_.at(k)->started()) ::kill(-members_.at(k)->pid(), SIGSTOP);
}

void EtcdCluster::Resume(int k) {
  if (members_.at(k) && members_.at(k)->started()) ::kill(-members_.at(k)->pid(), SIGCONT);
}

void EtcdCluster::Crash(int k) {
  if (members_.at(k) && members_.at(k)->started()) ::kill(-members_.at(k)->pid(), SIGKILL);
  // The slot is emptied even when nothing was running, so Restart is what brings the member back.
  members_.at(k).reset();
}

void EtcdCluster::Restart(int k) {
  // Always passes the constructor's initial-cluster string, not one given to StartJoining.
  Start(k, initial_cluster_, "new");
  if (!Eventually([&] { return Ready(k); }, std::chrono::seconds(30))) {
    throw std::runtime_error("restarted etcd member " + Name(k) + " did not become ready");
  }
}

// Healthy means etcdctl endpoint health against the host's own member exits with 0.
bool EtcdCluster::Ready(int k) const { return Etcdctl(k, {"endpoint", "health"}) == 0; }

bool EtcdCluster::PutRandomValues(int k, int first, int count, int bytes) const {
  // The namespace and key arrive as $0 and $1, outside the script text, and the value reaches
  // etcdctl put on stdin. For example, bytes=3 gives 4 base64 characters, and -w0 keeps them on
  // one line.
  const std::string put = "head -c " + std::to_string(bytes) + " /dev/urandom | base64 -w0 | ip netns exec \"$0\" env "
                          "ETCDCTL_API=3 etcdctl --endpoints=https://127.0.0.1:2379 --cacert=" + ca() + " --cert=" +
                          cert() + " --key=" + key() + " put \"$1\" >/dev/null";
  for (int i = first; i < first + count; ++i) {
    // For first=5 and count=3 this puts k5, k6 and k7. It stops at the first failed put, and
    // earlier keys stay written.
    if (RunQuiet({"sh", "-c", put, lab_.ns(k), "k" + std::to_string(i)}) != 0) return false;
  }
  return true;
}

int EtcdCluster::Etcdctl(int k, const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv = lab_.InHost(k, {"env", "ETCDCTL_API=3", "etcdctl", "--endpoints=https://127.0.0.1:2379",
                                                  "--cacert=" + ca(), "--cert=" + cert(), "--key=" + key(),
                                                  "--dial-timeout=2s", "--command-timeout=20s"});
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunToCompletion(argv);
  if (out) *out = std::move(r.out);
  // A RunToCompletion status of -2 is reported as -1; any other status passes through unchanged.
  return r.status == -2 ? -1 : r.status;
}

}  // namespace corvane::testing
