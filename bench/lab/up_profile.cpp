// Where a three-master `up` spends its time, on the multi-master lab: corvane's own CPU (every corvane
// process on every node, sampled from /proc) against the wall time, which is otherwise spent waiting for
// host programs (kubeadm, the etcd members starting, keepalived, SSH round trips); and what travelled
// over SSH to each other master, from its sshd's log: connections accepted (each a TCP connection, key
// exchange and login), command sessions, SFTP sessions.
// Usage: bench_lab_up [runs]   (needs root; prints one table per run and the median)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/lab/multi_master_lab.hpp"

using corvane::testing::LabOptions;
using corvane::testing::MultiMasterLab;

namespace {

// CPU seconds (user + system) of every live process named "corvane", by pid.
void SampleCorvane(std::map<int, double>* cpu) {
  static const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // Plain reads: a process may end between the listing and the read.
    std::FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != "corvane") {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: state(0) ... utime(11) stime(12).
    const double seconds = (std::stod(fields[11]) + std::stod(fields[12])) / kTicks;
    (*cpu)[pid] = std::max((*cpu)[pid], seconds);
  }
  ::closedir(proc);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Figures {
  double wall = 0, cpu = 0;
  std::vector<int> connections, commands, sftp;
};

Figures RunOnce() {
  Figures f;
  MultiMasterLab lab(LabOptions{.masters = 3, .workers = 0});
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
    std::exit(1);
  }
  std::vector<size_t> before;
  for (int m = 0; m < 3; ++m) before.push_back(lab.hosts().SshdLog(m).size());
  std::map<int, double> cpu;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      SampleCorvane(&cpu);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = lab.Up();
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  if (r.status != 0) {
    std::fprintf(stderr, "up failed:\n%s%s\n", r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  for (const auto& [pid, seconds] : cpu) f.cpu += seconds;
  for (int m = 1; m < 3; ++m) {
    const std::string log = lab.hosts().SshdLog(m).substr(before[static_cast<size_t>(m)]);
    f.connections.push_back(Count(log, "Accepted publickey"));
    f.commands.push_back(Count(log, "Starting session: command"));
    f.sftp.push_back(Count(log, "Starting session: subsystem 'sftp'"));
  }
  return f;
}

}  // namespace

// "master-1 N, master-2 M": the SSH connections each other master (lab masters 1 and 2; 0 runs `up`)
// accepted.
std::string ConnectionsText(const std::vector<int>& connections) {
  std::string text;
  for (size_t m = 0; m < connections.size(); ++m) {
    text += (m ? ", master-" : "master-") + std::to_string(m + 1) + " " + std::to_string(connections[m]);
  }
  return text;
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<double> walls, cpus;
  std::vector<std::vector<int>> connections;
  for (int i = 0; i < runs; ++i) {
    Figures f = RunOnce();
    walls.push_back(f.wall);
    cpus.push_back(f.cpu);
    connections.push_back(f.connections);
    std::printf("run %d: wall %.1f s, corvane CPU %.2f s (%.1f%%), waiting %.1f s; SSH connections: %s\n", i + 1,
                f.wall, f.cpu, 100 * f.cpu / f.wall, f.wall - f.cpu, ConnectionsText(f.connections).c_str());
    for (size_t m = 0; m < f.connections.size(); ++m) {
      std::printf("  master-%zu: %d SSH connections, %d command sessions, %d SFTP sessions\n", m + 1, f.connections[m],
                  f.commands[m], f.sftp[m]);
    }
    std::fflush(stdout);
  }
  // The connection counts of the run with the median wall time.
  std::vector<size_t> order(walls.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return walls[a] < walls[b]; });
  const size_t median_run = order[order.size() / 2];
  std::sort(cpus.begin(), cpus.end());
  std::printf("median of %d: wall %.1f s, corvane CPU %.2f s; SSH connections: %s\n", runs, walls[median_run],
              cpus[cpus.size() / 2], ConnectionsText(connections[median_run]).c_str());
  return 0;
}
