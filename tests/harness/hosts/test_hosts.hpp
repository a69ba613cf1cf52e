// Test hosts reached over SSH: N hosts on a NetworkLab, each running a real OpenSSH sshd on port 22 of its
// address with a host key of its own, a host name of its own and a plain root account, plus the test's own
// side of the network.
//
// The calling thread moves into the lab's client host, so the test (and every thread and child process it
// starts afterwards) reaches the hosts at 198.18.0.x while the machine's network is never involved; the
// destructor moves it back. Each host keeps a mount namespace of its own (held by a small process) in
// which /root is a scratch directory: no start-up files of the machine's root account, authorized_keys
// written by the harness. The client side gets a scratch HOME whose .ssh/known_hosts lists every host and
// whose .ssh/id_ed25519 is authorized for root everywhere; $HOME points at it while the fixture lives.
// Everything started is stopped and everything created is removed by the destructor, also when a test
// fails; leftovers of a crashed run are removed when the next fixture starts.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/fakes/background_process.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/sandbox.hpp"

namespace corvane::testing {

struct TestHostsOptions {
  // Host key type of each host ("ed25519", "ecdsa", "rsa"); hosts beyond the list use ed25519.
  std::vector<std::string> host_key_types;
  // Write the known-hosts entries hashed (as `ssh-keygen -H` does).
  bool hash_known_hosts = false;
  // The umask of every host's sshd, inherited by its sessions and its SFTP server.
  std::string umask = "022";
  // The command behind sshd's "sftp" subsystem.
  std::string sftp_subsystem = "internal-sftp";
  // Point $HOME at the client home while the fixture lives.
  bool point_home = true;
  // sshd's LogLevel (VERBOSE also logs every session and its command).
  std::string sshd_log_level = "INFO";
  // Host names (each host has a UTS namespace of its own); hosts beyond the list are "testhost<k>".
  std::vector<std::string> hostnames;
  // When set, the text of a script that sshd runs, as root, to look up the authorized keys of a login
  // instead of reading authorized_keys: a server that stalls after the handshake sleeps there.
  std::string authorized_keys_script;
};

class TestHosts {
 public:
  // Creates and starts n hosts; throws std::runtime_error when a step fails (with sshd's log).
  explicit TestHosts(int n, TestHostsOptions options = {});
  ~TestHosts();
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  int size() const { return static_cast<int>(hosts_.size()); }
  // Host k's address (k from 0), and the same with ":22" as the product's callers write it.
  std::string address(int k) const;
  std::string ssh_address(int k) const { return address(k) + ":22"; }
  // The test's own side of the network (where servers the test starts itself listen).
  std::string client_address() const;

  // The client side: scratch HOME, its known-hosts file and the authorized private key.
  const std::string& home() const { return home_; }
  std::string known_hosts_file() const { return home_ + "/.ssh/known_hosts"; }
  std::string client_key() const { return home_ + "/.ssh/id_ed25519"; }
  // The known-hosts line of host k as the harness wrote it (unhashed).
  const std::string& known_hosts_line(int k) const { return hosts_.at(k).known_hosts_line; }
  // Replaces the whole known-hosts file.
  void WriteKnownHosts(const std::string& text) const;

  // Root's home directory of host k (its /root inside the host), as seen from outside.
  std::string root_home(int k) const { return hosts_.at(k).dir + "/root"; }
  // A scratch directory of host k, at the same path inside and outside the host.
  std::string dir(int k) const { return hosts_.at(k).dir + "/files"; }
  // Appends a public key line to root's authorized_keys on every host.
  void AuthorizeKey(const std::string& public_key_line) const;
  // Host k's name, as `hostname` prints it there.
  std::string hostname(int k) const;
  // The command prefix that runs what follows it inside host k's network, mount and UTS namespaces.
  std::vector<std::string> EnterArgv(int k) const;
  // Runs argv inside host k (its network, mount and UTS namespaces, HOME=/root) and waits for it.
  RunResult Run(int k, const std::vector<std::string>& argv, int timeout_seconds = 60) const;

  // Stops / starts host k's sshd (the host itself stays); Start waits until it listens.
  void StopSshd(int k);
  void StartSshd(int k);
  // Gives host k a new host key of the same type and restarts its sshd; known_hosts keeps the old key.
  void ReplaceHostKey(int k);
  // Everything host k's sshd has logged so far.
  std::string SshdLog(int k) const;
  // Sends `signal` to the sshd processes serving host k's SSH connections (each connection's privileged
  // monitor and its unprivileged child; the listening sshd is left alone) and returns how many there
  // were: SIGSTOP makes a server that no longer answers on its connections.
  int SignalConnections(int k, int signal);
  // Ends every SSH connection host k serves, as a server going away under its clients does: their sshd
  // processes get `signal`, and the call waits until they are gone (std::runtime_error after 10 s).
  // Returns how many processes there were (none when no connection was open).
  int DropConnections(int k, int signal);

  const NetworkLab& lab() const { return *lab_; }

 private:
  struct Host {
    std::string dir;
    std::string key_type;
    std::string known_hosts_line;
    std::unique_ptr<BackgroundProcess> holder;  // keeps the host's mount namespace
    std::unique_ptr<BackgroundProcess> sshd;
  };
  void Cleanup();
  std::string HostKeyPath(int k) const;
  void MakeHostKey(int k);
  void WriteSshdConfig(int k) const;

  TestHostsOptions options_;
  std::string root_;
  std::string home_;
  std::optional<std::string> saved_home_;
  bool home_pointed_ = false;
  int saved_netns_ = -1;
  std::unique_ptr<NetworkLab> lab_;
  std::vector<Host> hosts_;
};

}  // namespace corvane::testing
