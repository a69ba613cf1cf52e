// Deadline kills at scale: many commands that leave grandchildren behind, each killed at its deadline
// by the local runner, and what is left afterwards.
//   bench_deadline_kills [commands] [parallel] [--escape]   (defaults 1000 and 50; deadline 1 s each)
// Every command is `sh -c` running sleeps in the background (and a nested shell with its own sleeps),
// started through exec::Run with a deadline of one second, `parallel` runs at a time on worker threads.
// The children carry a marker in their environment; after the last run returns (and a moment for the
// kernel to finish the kills) /proc is searched for live processes carrying it: the orphans. The
// runner's open file descriptors are counted before and after: the leak. Prints the figures and how far
// past its deadline each run returned; exits 1 when an orphan or a leaked descriptor remains or a run
// did not end by its deadline. Goals: 0 orphans, 0 leaked descriptors.
// --escape adds, to one command in ten, a grandchild that leaves the process group (setsid), out of
// any runner's reach: it shows that the count sees orphans (those killed with their group before they
// got out are not). Whatever is found is killed at the end.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/log.hpp"
#include "exec/runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMarkerName = "CORVANE_DEADLINE_BENCH";

// Shapes of command: plain background sleeps, a nested shell that starts its own, and a pipeline.
const char* const kScripts[] = {
    "sleep 100 & sleep 100 & wait",
    "sh -c 'sleep 100 & sleep 100 & wait' & sleep 100 & wait",
    "sleep 100 | sleep 100 & exec sleep 100",
};

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// Live processes (not zombies) other than this one whose environment holds marker.
std::vector<std::string> Marked(const std::string& marker) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    std::ifstream cmd("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(argv.begin(), argv.end(), '\0', ' ');
    found.push_back(pid + " " + argv);
  }
  ::closedir(d);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 50;
  const bool escape = argc > 3 && std::string(argv[3]) == "--escape";
  if (commands <= 0 || parallel <= 0) {
    std::fprintf(stderr, "usage: bench_deadline_kills [commands] [parallel]\n");
    return 2;
  }
  corvane::olog::SetLogSink([](std::string_view) {});
  const std::string marker = std::string(kMarkerName) + "=" + std::to_string(::getpid());
  ::setenv(kMarkerName, std::to_string(::getpid()).c_str(), 1);

  const int fds_before = OpenFds();
  std::atomic<int> next{0};
  std::atomic<int> timed_out{0};
  std::mutex mu;
  std::vector<double> overshoot_ms;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < commands; i = next++) {
        const auto t0 = Clock::now();
        std::string script = kScripts[i % std::size(kScripts)];
        if (escape && i % 10 == 0) script = "setsid sh -c 'exec sleep 100' & " + script;
        corvane::exec::CmdResult r = corvane::exec::Run(1, "sh", {"-c", script});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - 1000.0;
        if (r.error && r.error->text().starts_with("Timeout after 1 second")) ++timed_out;
        std::lock_guard<std::mutex> lock(mu);
        overshoot_ms.push_back(ms);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  // SIGKILL is delivered at once but a process takes a moment to die; give the last kills that moment.
  std::vector<std::string> orphans;
  for (int tries = 0; tries < 10; ++tries) {
    orphans = Marked(marker);
    if (orphans.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int fds_after = OpenFds();

  std::sort(overshoot_ms.begin(), overshoot_ms.end());
  const double median = overshoot_ms[overshoot_ms.size() / 2];
  const double p99 = overshoot_ms[std::min(overshoot_ms.size() - 1, overshoot_ms.size() * 99 / 100)];
  std::printf("commands %d (deadline 1 s, %d at a time), wall %.1f s\n", commands, parallel, wall);
  std::printf("ended by their deadline: %d of %d\n", timed_out.load(), commands);
  std::printf("returned after the deadline: median %.0f ms, 99th percentile %.0f ms, worst %.0f ms\n", median, p99,
              overshoot_ms.back());
  std::printf("orphans left: %zu\n", orphans.size());
  for (std::size_t i = 0; i < orphans.size() && i < 10; ++i) std::printf("  %s\n", orphans[i].c_str());
  std::printf("file descriptors: %d before, %d after, leaked %d\n", fds_before, fds_after, fds_after - fds_before);
  for (const std::string& o : orphans) ::kill(std::atoi(o.c_str()), SIGKILL);
  const bool good = orphans.empty() && fds_after == fds_before && timed_out == commands;
  return good ? 0 : 1;
}
