/*
 * Builds each lab by first deleting namespaces left by dead processes. It then creates a bridge
 * namespace holding br0, plus one namespace per host whose eth0 is a veth pair with its other end
 * on br0. Names carry the pid, a per-process counter and the slice index; RemoveStaleLabs parses
 * the pid back out of them. The destructor kills leftover processes in each host namespace before
 * deleting it, and deletes the bridge last.
 */
#include "harness/hosts/network_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/fakes/command.hpp"

namespace corvane::testing {
namespace {

// Tells apart labs made by the same process.
std::atomic<int> g_counter{0};
constexpr const char* kNamePrefix = "cvlab";
// Hosts take the slice's addresses from the bottom (2 up), spare addresses from the top (30 down).
constexpr int kMaxHosts = 20;
// Spares 0..7 use offsets 30 down to 23, while at most 20 hosts use offsets 2..21, so the two
// never meet.
constexpr int kSpares = 8;

// Kills every process still inside a namespace (servers the test left behind).
void KillNamespacePids(const std::string& ns) {
  // ip netns pids prints one pid per line.
  std::string out = RunToCompletion({"ip", "netns", "pids", ns}).out;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string pid = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Skips the empty piece after a trailing newline.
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
    // For "cvlab1234-0s3-h1" the text after the prefix is "1234-0s3-h1", and the pid is "1234". A
    // process that still answers kill(pid, 0) keeps its namespaces.
    if (!name.starts_with(kNamePrefix)) continue;
    std::string pid = name.substr(std::string(kNamePrefix).size());
    pid = pid.substr(0, pid.find('-'));
    if (pid.empty() || ::kill(std::stoi(pid), 0) == 0) continue;
    KillNamespacePids(name);
    RunQuiet({"ip", "netns", "del", name});
  }
}

}  // namespace

NetworkLab::NetworkLab(int hosts) {
  if (hosts > kMaxHosts) throw std::invalid_argument("test network: at most " + std::to_string(kMaxHosts) + " hosts");
  // slice_ was already taken before the body ran, which may have waited for a free slice.
  RemoveStaleLabs();
  // The slice in the names too, so the namespaces of labs side by side tell which is which.
  prefix_ = std::string(kNamePrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + "s" +
            std::to_string(slice_.index());
  bridge_ns_ = prefix_ + "-br";
  MustRun({"ip", "netns", "add", bridge_ns_}, "test network");
  MustRun({"ip", "-n", bridge_ns_, "link", "add", "br0", "type", "bridge"}, "test network");
  MustRun({"ip", "-n", bridge_ns_, "link", "set", "br0", "up"}, "test network");
  for (int k = 0; k < hosts; ++k) {
    std::string ns = prefix_ + "-h" + std::to_string(k);
    names_.push_back(ns);
    MustRun({"ip", "netns", "add", ns}, "test network");
    std::string peer = "p" + std::to_string(k);
    // The peer end is created directly in the bridge namespace and is attached to br0 next.
    MustRun({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns", bridge_ns_}, "test network");
    MustRun({"ip", "-n", bridge_ns_, "link", "set", peer, "master", "br0", "up"}, "test network");
    MustRun({"ip", "-n", ns, "addr", "add", addr(k) + "/" + std::to_string(NetworkSlice::kPrefixLength), "dev", "eth0"}, "test network");
    MustRun({"ip", "-n", ns, "link", "set", "eth0", "up"}, "test network");
    // Loopback up lets servers inside the host listen on 127.0.0.1.
    MustRun({"ip", "-n", ns, "link", "set", "lo", "up"}, "test network");
  }
}

NetworkLab::~NetworkLab() {
  for (const std::string& ns : names_) {
    KillNamespacePids(ns);
    RunQuiet({"ip", "netns", "del", ns});
  }
  RunQuiet({"ip", "netns", "del", bridge_ns_});
}

// Host 0 is offset 2, so in slice 3 it gets 198.18.0.98.
std::string NetworkLab::addr(int k) const { return slice_.address(k + 2); }

std::string NetworkLab::spare(int i) const {
  if (i < 0 || i >= kSpares) throw std::out_of_range("test network: no spare address " + std::to_string(i));
  // spare(0) is offset 30, the slice's highest host address.
  return slice_.address(NetworkSlice::kSize - 2 - i);
}

std::vector<std::string> NetworkLab::InHost(int k, const std::vector<std::string>& argv) const {
  // ns(k) uses at(), so an unknown host throws instead of running outside the lab.
  std::vector<std::string> out = {"ip", "netns", "exec", ns(k)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool NetworkLab::Enter(int k) const {
  int fd = ::open(("/run/netns/" + ns(k)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread; the descriptor is closed either way.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvane::testing
