// Real etcd members for tests: member k runs in host k of a NetworkLab, listening for clients on its
// own 127.0.0.1:2379 and its lab address, for peers on <address>:2380, all with TLS from a test CA.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness/fakes/background_process.hpp"
#include "harness/hosts/network_lab.hpp"

namespace corvane::testing {

// An etcd server release the tests run against: the distribution's own, and an older release that
// scripts/install-deps unpacks under /opt/corvane-test (nodes still run old control planes).
struct EtcdServer {
  std::string version;  // "3.4"
  std::string binary;   // the etcd program
};
const std::vector<EtcdServer>& EtcdServers();
inline void PrintTo(const EtcdServer& server, std::ostream* os) { *os << "etcd " << server.version; }

class EtcdCluster {
 public:
  // Makes the certificates and starts members 0..members-1 of `server` as one new cluster (hosts
  // beyond that stay free for members added later). Throws when a member does not become ready.
  EtcdCluster(const NetworkLab& lab, int members, EtcdServer server = EtcdServers().front());
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts the member of host k joining the existing cluster with the given initial-cluster string.
  void StartJoining(int k, const std::string& initial_cluster);
  // Stops the member of host k.
  void Stop(int k);
  // Kills the member of host k at once (SIGKILL), as a crash would: nothing it was sending is finished.
  void Crash(int k);
  // Freezes (SIGSTOP) and thaws (SIGCONT) the member of host k, as a member that hangs for a while.
  void Pause(int k);
  void Resume(int k);
  // Starts the member of host k again on its data directory (DataDir(k)) and waits until it serves.
  void Restart(int k);
  std::string DataDir(int k) const { return dir_ + "/" + Name(k) + ".data"; }
  // etcdctl (v3 API, TLS) run inside host k; returns its exit status and output.
  int Etcdctl(int k, const std::vector<std::string>& args, std::string* out = nullptr) const;

  // Puts keys "k<first>" .. "k<first+count-1>" through host k's member, each with `bytes` random bytes as
  // base64 text (incompressible); false when a put fails.
  bool PutRandomValues(int k, int first, int count, int bytes) const;
  // Member name of host k ("etcd<k>"), and the TLS files clients use.
  static std::string Name(int k) { return "etcd" + std::to_string(k); }
  std::string ca() const { return dir_ + "/ca.crt"; }
  std::string cert() const { return dir_ + "/server.crt"; }
  std::string key() const { return dir_ + "/server.key"; }
  const std::string& dir() const { return dir_; }

 private:
  void Start(int k, const std::string& initial_cluster, const std::string& state);
  bool Ready(int k) const;

  const NetworkLab& lab_;
  EtcdServer server_;
  std::string dir_;
  std::string initial_cluster_;
  std::vector<std::unique_ptr<BackgroundProcess>> members_;
};

}  // namespace corvane::testing
