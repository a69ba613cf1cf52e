/*
 * Builds a private network of namespaces by running the ip command through exec::SpawnProcess, and
 * tears it down again. The constructor first removes namespaces left by dead processes. It then
 * makes a bridge namespace holding br0 and, for each host, a namespace whose eth0 is a veth pair
 * with its peer attached to br0. Names join the prefix, the process id and a per-process counter,
 * e.g. "cvlab4242-0-h1", which is what lets RemoveStaleLabs tell whether the owner is gone. The
 * destructor kills leftover processes in each host namespace before deleting it, and deletes the
 * bridge namespace last.
 */
#include "harness/network_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "exec/spawn.hpp"

namespace corvane::testing {
namespace {

// Gives two labs in the same process distinct prefixes. It is atomic so that concurrent
// constructions cannot draw the same number.
std::atomic<int> g_counter{0};
constexpr const char* kNamePrefix = "cvlab";

// Returns -1 when the command did not start, ran past 60 s or died by a signal, and otherwise its
// exit status. Stdout goes to *out when it is given; everything else lands in the local sink,
// which is discarded.
int RunCapture(const std::vector<std::string>& argv, std::string* out) {
  exec::SpawnRequest req{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), std::chrono::seconds(60)};
  std::string sink;
  exec::SpawnOutcome o = exec::SpawnProcess(
      req, [&](std::string_view c) { (out ? *out : sink).append(c); }, [&](std::string_view c) { sink.append(c); });
  if (!o.started || o.timed_out || o.term_signal) return -1;
  return o.exit_status;
}

void Must(const std::vector<std::string>& argv) {
  std::string out;
  if (RunCapture(argv, &out) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("test network set-up failed: " + line);
  }
}

// Kills every process still inside a namespace (servers the test left behind).
void KillNamespacePids(const std::string& ns) {
  std::string out;
  // `ip netns pids` prints one pid per line. Empty pieces are skipped, so a trailing newline adds
  // nothing.
  RunCapture({"ip", "netns", "pids", ns}, &out);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string pid = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

// Removes namespaces of labs whose process no longer exists (a crashed earlier run).
void RemoveStaleLabs() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename();
    if (!name.starts_with(kNamePrefix)) continue;
    // For "cvlab4242-0-h1" this leaves "4242-0-h1", then "4242". When kill(4242, 0) succeeds, the
    // owning process still exists and its namespaces are left alone.
    std::string pid = name.substr(std::string(kNamePrefix).size());
    pid = pid.substr(0, pid.find('-'));
    if (pid.empty() || ::kill(std::stoi(pid), 0) == 0) continue;
    KillNamespacePids(name);
    RunCapture({"ip", "netns", "del", name}, nullptr);
  }
}

}  // namespace

int RunQuiet(const std::vector<std::string>& argv) { return RunCapture(argv, nullptr); }

NetworkLab::NetworkLab(int hosts) {
  RemoveStaleLabs();
  prefix_ = std::string(kNamePrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
  bridge_ns_ = prefix_ + "-br";
  // The bridge lives in its own namespace, so no link is ever added to the machine's own network
  // namespace.
  Must({"ip", "netns", "add", bridge_ns_});
  Must({"ip", "-n", bridge_ns_, "link", "add", "br0", "type", "bridge"});
  Must({"ip", "-n", bridge_ns_, "link", "set", "br0", "up"});
  for (int k = 0; k < hosts; ++k) {
    std::string ns = prefix_ + "-h" + std::to_string(k);
    names_.push_back(ns);
    Must({"ip", "netns", "add", ns});
    std::string peer = "p" + std::to_string(k);
    // The veth is created inside the host namespace, and its peer is moved straight into the
    // bridge namespace. Every peer name is therefore unique there: p0, p1, ...
    Must({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns", bridge_ns_});
    Must({"ip", "-n", bridge_ns_, "link", "set", peer, "master", "br0", "up"});
    Must({"ip", "-n", ns, "addr", "add", addr(k) + "/24", "dev", "eth0"});
    Must({"ip", "-n", ns, "link", "set", "eth0", "up"});
    Must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
}

NetworkLab::~NetworkLab() {
  for (const std::string& ns : names_) {
    KillNamespacePids(ns);
    RunQuiet({"ip", "netns", "del", ns});
  }
  // Hosts go first because their veth peers sit on br0 in this namespace.
  RunQuiet({"ip", "netns", "del", bridge_ns_});
}

std::string NetworkLab::addr(int k) const { return "198.18.0." + std::to_string(k + 2); }

std::vector<std::string> NetworkLab::InHost(int k, const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", ns(k)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool NetworkLab::Enter(int k) const {
  int fd = ::open(("/run/netns/" + ns(k)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns joins through the /run/netns file. The fd can be closed either way, since the thread
  // stays in the namespace it joined.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvane::testing
