// A three-master backup on the multi-master lab with a large etcd database (about 400 MB by default),
// against the same work done by hand in the same run: every master's run directory and /etc/kubernetes
// packed with tar (over ssh for the other masters), `etcdctl snapshot save` of the first master's member,
// and one archive of it all in the shared storage. Each round runs both, in alternating order, and
// reports wall time and peak memory (the largest single process on the first master, as GNU time reports
// it); the summary is the median of the ratios corvane / by hand. Each corvane run is also broken down
// into phases (backup_phases.hpp), printed per round and as medians over the rounds. With --no-verify
// corvane leaves out the trial restore of the snapshot, which the by-hand way does not do either.
// Usage: bench_lab_backup [database-MB] [rounds] [--no-verify]   (needs root)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "backup_phases.hpp"
#include "harness/lab/multi_master_lab.hpp"

using corvane::bench::BackupPhaseSampler;
using corvane::bench::Phases;
using corvane::testing::LabOptions;
using corvane::testing::MultiMasterLab;
using corvane::testing::RunResult;

namespace {

constexpr const char* kEtcdctl =
    "ETCDCTL_API=3 etcdctl --endpoints=https://127.0.0.1:2379 --cacert=/etc/kubernetes/pki/etcd/ca.crt "
    "--cert=/etc/kubernetes/pki/etcd/server.crt --key=/etc/kubernetes/pki/etcd/server.key";

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs script on the first master under GNU time; exits the bench when it fails.
Measure Timed(const MultiMasterLab& lab, const std::string& what, const std::string& script) {
  RunResult r = lab.Shell(0,
                          "/usr/bin/time -f '%e %M' -o /tmp/bench-time sh -c " + std::string("'") + script +
                              "' >/tmp/bench-out 2>&1 && cat /tmp/bench-time || { cat /tmp/bench-out; exit 1; }",
                          3600);
  Measure m;
  std::istringstream in(r.out);
  if (r.status != 0 || !(in >> m.seconds >> m.peak_kib)) {
    std::fprintf(stderr, "%s failed (status %d):\n%s%s\n", what.c_str(), r.status, r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void PrintPhases(const Phases& phases) {
  double total = 0;
  for (const auto& [name, seconds] : phases) total += seconds;
  for (const auto& [name, seconds] : phases) {
    std::printf("  %-52s %7.2f s %5.1f%%\n", name.c_str(), seconds, total > 0 ? 100 * seconds / total : 0.0);
  }
  std::printf("  %-52s %7.2f s\n", "total", total);
}

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool no_verify = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--no-verify") {
      no_verify = true;
    } else {
      numbers.push_back(word);
    }
  }
  const int megabytes = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 400;
  const int rounds = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 3;
  MultiMasterLab lab(LabOptions{.masters = 3, .workers = 0, .shared_dir = true});
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
    return 1;
  }
  RunResult up = lab.Up();
  if (up.status != 0) {
    std::fprintf(stderr, "up failed: %s%s\n", up.out.c_str(), up.err.c_str());
    return 1;
  }
  // About 1 MB of incompressible text per key.
  std::fprintf(stderr, "filling the database with %d MB ...\n", megabytes);
  RunResult fill = lab.Shell(0,
                             "set -e; i=0; while [ $i -lt " + std::to_string(megabytes) +
                                 " ]; do head -c 760000 /dev/urandom | base64 -w0 | " + kEtcdctl +
                                 " put k$i >/dev/null; i=$((i + 1)); done; " + kEtcdctl +
                                 " endpoint status -w table",
                             3600);
  if (fill.status != 0) {
    std::fprintf(stderr, "filling failed: %s%s\n", fill.out.c_str(), fill.err.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s", fill.out.c_str());

  const std::string shared = lab.shared_dir();
  std::string by_hand = "set -e; d=" + shared + "/hand-$$; mkdir -m 0700 $d; ";
  for (int m = 0; m < 3; ++m) {
    const std::string a = lab.address(m);
    const std::string tar = "tar -cf - -C /usr/local/share/kubeadm/run/kubeadm . -C /etc/kubernetes .";
    by_hand += m == 0 ? tar + " > $d/backup-" + a + ".tar; " : "ssh root@" + a + " \"" + tar + "\" > $d/backup-" + a + ".tar; ";
  }
  by_hand += std::string(kEtcdctl) + " snapshot save $d/etcd-snap.db; tar -cf $d.tar -C $d .";

  std::printf("%-6s %10s %10s %12s %12s %8s %8s\n", "round", "corvane s", "hand s", "corvane KiB", "hand KiB", "time",
              "memory");
  std::vector<double> time_ratios, memory_ratios;
  std::vector<Phases> phases;
  auto runCorvane = [&](const std::string& backups) {
    BackupPhaseSampler sampler;
    const Measure m = Timed(lab, "corvane backup", "corvane backup " + backups + (no_verify ? " --no-verify" : ""));
    phases.push_back(sampler.Stop());
    return m;
  };
  for (int round = 0; round < rounds; ++round) {
    const std::string backups = shared + "/corvane-" + std::to_string(round);
    lab.Shell(0, "mkdir -m 0700 " + backups);
    Measure ours, theirs;
    if (round % 2 == 0) {
      ours = runCorvane(backups);
      theirs = Timed(lab, "backup by hand", by_hand);
    } else {
      theirs = Timed(lab, "backup by hand", by_hand);
      ours = runCorvane(backups);
    }
    const double t = ours.seconds / theirs.seconds;
    const double mem = static_cast<double>(ours.peak_kib) / static_cast<double>(theirs.peak_kib);
    time_ratios.push_back(t);
    memory_ratios.push_back(mem);
    std::printf("%-6d %10.2f %10.2f %12ld %12ld %8.2f %8.2f\n", round + 1, ours.seconds, theirs.seconds, ours.peak_kib,
                theirs.peak_kib, t, mem);
    PrintPhases(phases.back());
    std::fflush(stdout);
    // Keep the shared storage from filling up: each round's output is a few database sizes.
    lab.Shell(0, "rm -rf " + shared + "/corvane-* " + shared + "/hand-*");
  }
  std::printf("median ratios corvane / by hand: time %.2f, memory %.2f\n", Median(time_ratios), Median(memory_ratios));
  std::printf("corvane backup%s, phases (median of %d rounds):\n", no_verify ? " --no-verify" : "", rounds);
  PrintPhases(corvane::bench::MedianPhases(phases));
  return 0;
}
