// Snapshot save of a large etcd database: corvane's client against `etcdctl snapshot save`, on the same
// member in the same run. Prints wall time and peak memory of each, and the ratios, at two sizes so it
// shows whether corvane's memory grows with the database.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "etcd/etcdcli.hpp"
#include "console/output.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/network_lab.hpp"

using corvane::testing::EtcdCluster;
using corvane::testing::NetworkLab;

namespace {

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs fn in a child process and reports its wall time and peak resident memory.
template <typename Fn>
Measure InChild(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(fn() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// About 1 MB of incompressible text per key.
void Grow(const EtcdCluster& cluster, int& next_key, int megabytes) {
  cluster.PutRandomValues(0, next_key, megabytes, 760000);
  next_key += megabytes;
}

}  // namespace

int main(int argc, char** argv) {
  int small_mb = argc > 1 ? std::atoi(argv[1]) : 100;
  int large_mb = argc > 2 ? std::atoi(argv[2]) : 400;
  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1);
  int next_key = 0;
  std::printf("%-8s %-10s %10s %10s %12s %12s %8s %8s\n", "db", "size", "corvane s", "etcdctl s", "corvane KiB",
              "etcdctl KiB", "time", "memory");
  for (int target : {small_mb, large_mb}) {
    Grow(cluster, next_key, target - (target == large_mb ? small_mb : 0));
    const std::string ours = cluster.dir() + "/ours.db", theirs = cluster.dir() + "/theirs.db";
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    Measure etcdctl = InChild([&] {
      return cluster.Etcdctl(0, {"snapshot", "save", theirs}) == 0;
    });
    // Etcdctl() forks etcdctl through ip netns exec; its peak is that of the deepest child, which
    // wait4 of our child reports as the largest of its descendants.
    Measure corvane = InChild([&] {
      if (!lab.Enter(0)) return false;
      corvane::etcd::EtcdAPI api;
      api.etcdTLS = {cluster.cert(), cluster.key(), cluster.ca()};
      corvane::olog::ScopedConsoleCapture quiet;
      return static_cast<bool>(api.EtcdSnapshot(ours));
    });
    if (!etcdctl.ok || !corvane.ok) {
      std::fprintf(stderr, "snapshot failed (etcdctl %d, corvane %d)\n", etcdctl.ok, corvane.ok);
      return 1;
    }
    double mb = static_cast<double>(std::filesystem::file_size(ours)) / 1e6;
    std::printf("%-8s %7.0f MB %10.2f %10.2f %12ld %12ld %8.2f %8.2f\n", target == small_mb ? "small" : "large", mb,
                corvane.seconds, etcdctl.seconds, corvane.peak_kib, etcdctl.peak_kib, corvane.seconds / etcdctl.seconds,
                static_cast<double>(corvane.peak_kib) / static_cast<double>(etcdctl.peak_kib));
  }
  std::printf("ratios are corvane / etcdctl; target: time <= 1.10, memory the same at both sizes\n");
  return 0;
}
