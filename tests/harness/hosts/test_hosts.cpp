/*
 * Builds and tears down the SSH test hosts: a scratch root holding the client home and key, a
 * NetworkLab with one extra host for the test side, and for each host a directory with root's
 * home, a host key, an sshd_config and a holder process whose namespaces later commands join. The
 * constructor works in a fixed order: keys and holders, known_hosts, a wait for each holder's bind
 * mount, sshd, then moving the calling thread into lab host 0 and repointing HOME. Cleanup undoes
 * these steps in reverse; it runs in the destructor and also when the constructor throws. Later
 * methods reach a host with nsenter on its holder's pid.
 */
#include "harness/hosts/test_hosts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness/fakes/command.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/owned_scratch.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kScratchPrefix = "corvane-hosts-";
constexpr const char* kScratchParent = "/var/tmp";
// The authorized-keys script's name in the host's /root.
constexpr const char* kAuthorizedKeysScript = "authorized-keys-command";

// The chmod after writing sets the mode even when the file already existed or the umask narrowed
// it. sshd's default strict mode checks reject authorized_keys and home directories that others
// can write.
void WriteText(const std::string& path, const std::string& text, mode_t mode, bool append = false) {
  std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

void MakeDir(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// With -e, sshd logs to stderr, and this line appears once it has bound its listen address.
bool IsListening(const std::string& log) { return log.find("Server listening on") != std::string::npos; }

}  // namespace

TestHosts::TestHosts(int n, TestHostsOptions options) : options_(std::move(options)) {
  // Their namespaces and processes are removed by NetworkLab.
  root_ = MakeOwnedScratch(kScratchParent, kScratchPrefix);
  ::chmod(root_.c_str(), 0755);
  // A constructor that throws never reaches its destructor, so every failure from here runs
  // Cleanup before rethrowing.
  try {
    // sshd's privilege separation directory, normally made at boot.
    if (!fs::exists("/run/sshd")) MakeDir("/run/sshd", 0755);

    home_ = root_ + "/client-home";
    MakeDir(home_ + "/.ssh", 0700);
    ::chmod(home_.c_str(), 0700);
    // -N "" makes an unencrypted key that ssh can use without prompting.
    MustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvane-test-client", "-f", client_key()}, "test hosts");
    const std::string client_pub = Slurp(client_key() + ".pub");

    // Lab host 0 is the test's own side; lab host k+1 is test host k.
    lab_ = std::make_unique<NetworkLab>(n + 1);
    // Sized up front so each host's later methods can index hosts_ by k.
    hosts_.resize(static_cast<size_t>(n));
    std::string known_hosts;
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<size_t>(k);
      Host& h = hosts_[i];
      h.dir = root_ + "/host" + std::to_string(k);
      // With host_key_types {"rsa"} and n = 2, host 0 gets rsa and host 1 ed25519.
      h.key_type = i < options_.host_key_types.size() ? options_.host_key_types[i] : "ed25519";
      MakeDir(h.dir, 0755);
      MakeDir(dir(k), 0755);
      MakeDir(h.dir + "/root/.ssh", 0700);
      ::chmod((h.dir + "/root").c_str(), 0700);
      // With an authorized-keys script set, the config says AuthorizedKeysFile none and this file
      // is not read.
      WriteText(h.dir + "/root/.ssh/authorized_keys", client_pub, 0600);
      // sshd runs it only from a path that root alone can change: the host's /root is one.
      if (!options_.authorized_keys_script.empty()) {
        WriteText(h.dir + "/root/" + kAuthorizedKeysScript, options_.authorized_keys_script, 0755);
      }
      MakeHostKey(k);
      // Lines are gathered for every host and written in one file after the loop.
      known_hosts += h.known_hosts_line;
      WriteSshdConfig(k);
      // The holder enters the host's network namespace, makes the scratch root home its /root in a
      // mount namespace of its own (ip netns exec makes one), and keeps both alive.
      // A UTS namespace of its own gives the host its name.
      h.holder = std::make_unique<BackgroundProcess>(
          lab_->InHost(k + 1, {"unshare", "--uts", "/bin/sh", "-c",
                               "hostname \"$2\" && mount --bind \"$1\" /root && exec sleep infinity", "holder",
                               h.dir + "/root", hostname(k)}),
          h.dir + "/holder.log");
    }
    // Written once, after all host keys exist.
    WriteKnownHosts(known_hosts);
    for (int k = 0; k < n; ++k) {
      // The mount must be in place before sshd enters the namespace.
      const std::string root_dir = hosts_[static_cast<size_t>(k)].dir + "/root";
      pid_t holder = hosts_[static_cast<size_t>(k)].holder->pid();
      // The holder's /root, seen through /proc/PID/root, has the scratch directory's inode and
      // device only after mount --bind has run; hostname ran before it through the && chain. If
      // the holder dies, the check stays false until the 10 s run out.
      if (!Eventually([&] {
            struct stat inside{}, scratch{};
            std::string probe = "/proc/" + std::to_string(holder) + "/root/root";
            return ::stat(probe.c_str(), &inside) == 0 && ::stat(root_dir.c_str(), &scratch) == 0 &&
                   inside.st_ino == scratch.st_ino && inside.st_dev == scratch.st_dev;
          }, std::chrono::seconds(10))) {
        throw std::runtime_error("test hosts: host " + std::to_string(k) + " did not come up: " +
                                 Slurp(hosts_[static_cast<size_t>(k)].dir + "/holder.log"));
      }
      // sshd joins the holder's namespaces; had it joined before the bind mount, its /root would
      // be the machine's own.
      StartSshd(k);
    }

    // Kept so Cleanup can setns back; O_CLOEXEC keeps the descriptor out of child processes.
    // thread-self means only the calling thread changes namespace.
    saved_netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_netns_ < 0 || !lab_->Enter(0)) throw std::runtime_error("test hosts: cannot enter the client namespace");
    if (options_.point_home) {
      // An optional, so a HOME that was never set is unset again rather than set to "".
      if (const char* old = std::getenv("HOME")) saved_home_ = old;
      ::setenv("HOME", home_.c_str(), 1);
      home_pointed_ = true;
    }
  } catch (...) {
    Cleanup();
    throw;
  }
}

TestHosts::~TestHosts() { Cleanup(); }

// Each step clears its own marker (flag, fd, vector, root_), so a second run does nothing.
void TestHosts::Cleanup() {
  if (home_pointed_) {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    home_pointed_ = false;
  }
  if (saved_netns_ >= 0) {
    ::setns(saved_netns_, CLONE_NEWNET);
    ::close(saved_netns_);
    saved_netns_ = -1;
  }
  for (Host& h : hosts_) {
    // sshd is stopped before the holder, since it runs in the holder's namespaces.
    h.sshd.reset();
    h.holder.reset();
  }
  hosts_.clear();
  lab_.reset();  // kills whatever else runs in the hosts (sessions left behind) and removes them
  if (!root_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(root_, ec);
    root_.clear();
  }
}

// Lab host k + 1 is test host k, because lab host 0 is the client side.
std::string TestHosts::address(int k) const { return lab_->addr(k + 1); }

std::string TestHosts::client_address() const { return lab_->addr(0); }

std::string TestHosts::hostname(int k) const {
  const auto i = static_cast<size_t>(k);
  // With hostnames {"a"}, host 0 is "a" and host 1 is "testhost1".
  return i < options_.hostnames.size() ? options_.hostnames[i] : "testhost" + std::to_string(k);
}

void TestHosts::WriteKnownHosts(const std::string& text) const {
  const std::string file = known_hosts_file();
  WriteText(file, text, 0644);
  if (options_.hash_known_hosts && !text.empty()) {
    // ssh-keygen -H keeps the unhashed original as FILE.old; that copy is removed below. An empty
    // file is left unhashed.
    MustRun({"ssh-keygen", "-q", "-H", "-f", file}, "test hosts");
    std::error_code ec;
    fs::remove(file + ".old", ec);
  }
}

void TestHosts::AuthorizeKey(const std::string& public_key_line) const {
  std::string line = public_key_line;
  // The newline keeps the next appended key on a line of its own.
  if (!line.ends_with('\n')) line.push_back('\n');
  for (const Host& h : hosts_) WriteText(h.dir + "/root/.ssh/authorized_keys", line, 0600, /*append=*/true);
}

std::vector<std::string> TestHosts::EnterArgv(int k) const {
  return {"nsenter", "--target", std::to_string(hosts_.at(k).holder->pid()), "--mount", "--net", "--uts", "--"};
}

RunResult TestHosts::Run(int k, const std::vector<std::string>& argv, int timeout_seconds) const {
  std::vector<std::string> cmd = EnterArgv(k);
  // nsenter keeps the caller's environment, where HOME may be the client home; env resets it to
  // the host's bind-mounted /root.
  cmd.insert(cmd.end(), {"env", "HOME=/root"});
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return RunToCompletion(cmd, timeout_seconds);
}

std::string TestHosts::HostKeyPath(int k) const {
  const Host& h = hosts_.at(k);
  return h.dir + "/ssh_host_" + h.key_type + "_key";
}

void TestHosts::MakeHostKey(int k) {
  Host& h = hosts_.at(k);
  std::error_code ec;
  // ssh-keygen asks before overwriting an existing key, so the old pair is removed first. Errors
  // are ignored when there is none.
  fs::remove(HostKeyPath(k), ec);
  fs::remove(HostKeyPath(k) + ".pub", ec);
  MustRun({"ssh-keygen", "-q", "-t", h.key_type, "-N", "", "-C", "", "-f", HostKeyPath(k)}, "test hosts");
  std::string pub = Slurp(HostKeyPath(k) + ".pub");
  // "type base64 [comment]" -> "address type base64"
  std::istringstream words(pub);
  std::string type, blob;
  words >> type >> blob;
  // "ssh-ed25519 AAAA… \n" becomes "ADDRESS ssh-ed25519 AAAA…\n", with the empty comment dropped.
  h.known_hosts_line = address(k) + " " + type + " " + blob + "\n";
}

void TestHosts::WriteSshdConfig(int k) const {
  const Host& h = hosts_.at(k);
  std::ostringstream cfg;
  // sshd listens only on this host's address. PidFile none keeps it from writing into the
  // machine's /run, and the options below turn off PAM, passwords, user rc files and DNS lookups.
  cfg << "Port 22\n"
      << "ListenAddress " << address(k) << "\n"
      << "HostKey " << HostKeyPath(k) << "\n"
      << "PidFile none\n"
      << (options_.authorized_keys_script.empty()
              ? "AuthorizedKeysFile .ssh/authorized_keys\n"
              : "AuthorizedKeysFile none\nAuthorizedKeysCommand /root/" + std::string(kAuthorizedKeysScript) +
                    "\nAuthorizedKeysCommandUser root\n")
      << "PermitRootLogin prohibit-password\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "UsePAM no\n"
      << "PermitUserEnvironment no\n"
      << "PermitUserRC no\n"
      << "PrintMotd no\n"
      << "PrintLastLog no\n"
      << "UseDNS no\n"
      << "X11Forwarding no\n"
      << "LogLevel " << options_.sshd_log_level << "\n"
      << "MaxStartups 100\n"
      << "MaxSessions 100\n"
      << "Subsystem sftp " << options_.sftp_subsystem << "\n";
  WriteText(h.dir + "/sshd_config", cfg.str(), 0644);
}

void TestHosts::StartSshd(int k) {
  Host& h = hosts_.at(k);
  if (h.sshd && h.sshd->alive()) return;
  const std::string log = h.dir + "/sshd.log";
  // Only text logged after this start counts, so a listening line left in the log by an earlier
  // sshd of this host cannot end the wait.
  const size_t before = Slurp(log).size();
  // -D keeps sshd in the foreground as the tracked process, and -e sends its log to stderr, which
  // goes into the log file. The umask is set in the shell so sshd and its sessions inherit it.
  h.sshd = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"nsenter", "--target", std::to_string(h.holder->pid()), "--mount", "--net", "--uts", "--",
                               "/bin/sh", "-c", "umask \"$1\" && exec /usr/sbin/sshd -D -e -f \"$2\"", "sshd",
                               options_.umask, h.dir + "/sshd_config"},
      log);
  // The wait also ends when sshd dies; the second check then decides, and the error carries the
  // whole log.
  if (!Eventually([&] { return IsListening(Slurp(log).substr(before)) || !h.sshd->alive(); }, std::chrono::seconds(10)) ||
      !IsListening(Slurp(log).substr(before))) {
    throw std::runtime_error("test hosts: sshd of host " + std::to_string(k) + " did not start:\n" + Slurp(log));
  }
}

void TestHosts::StopSshd(int k) { hosts_.at(k).sshd.reset(); }

void TestHosts::ReplaceHostKey(int k) {
  StopSshd(k);
  std::string old_line = hosts_.at(k).known_hosts_line;
  MakeHostKey(k);
  // MakeHostKey overwrote the line, so it is restored to the key the client still trusts. The
  // known-hosts file itself is not rewritten.
  hosts_.at(k).known_hosts_line = old_line;  // what the client still trusts
  StartSshd(k);
}

std::string TestHosts::SshdLog(int k) const { return Slurp(hosts_.at(k).dir + "/sshd.log"); }

namespace {

// The sshd processes other than `listener` in the network namespace of `holder` (a process of the host).
std::vector<pid_t> ConnectionProcesses(pid_t holder, pid_t listener) {
  // The namespace's inode identifies it; 0 when the process is gone or its entry cannot be read.
  auto netns = [](pid_t pid) {
    struct stat st{};
    return ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t host_net = netns(holder);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Entries such as "self" do not parse as a number, give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoll(entry.path().filename().c_str()));
    // When the host's namespace cannot be read, nothing is reported.
    if (pid <= 0 || pid == listener || host_net == 0) continue;
    // comm holds the process name and a newline, so the shells of sessions are not matched.
    if (Slurp(entry.path().string() + "/comm") != "sshd\n" || netns(pid) != host_net) continue;
    found.push_back(pid);
  }
  return found;
}

}  // namespace

int TestHosts::SignalConnections(int k, int signal) {
  const Host& h = hosts_.at(k);
  // With sshd stopped, -1 excludes nothing, so every sshd left in the namespace counts.
  const std::vector<pid_t> pids = ConnectionProcesses(h.holder->pid(), h.sshd ? h.sshd->pid() : -1);
  for (pid_t pid : pids) ::kill(pid, signal);
  // A process that exited between the scan and kill is still counted.
  return static_cast<int>(pids.size());
}

int TestHosts::DropConnections(int k, int signal) {
  const Host& h = hosts_.at(k);
  const int n = SignalConnections(k, signal);
  // The scan is repeated until it finds no sshd other than the listener.
  if (!Eventually([&] { return ConnectionProcesses(h.holder->pid(), h.sshd ? h.sshd->pid() : -1).empty(); },
                  std::chrono::seconds(10))) {
    throw std::runtime_error("test hosts: the connections of host " + std::to_string(k) + " did not end");
  }
  return n;
}

}  // namespace corvane::testing
