/*
 * Records where one backup run spends its time by watching it from outside through /proc. The
 * constructor starts a thread that, every 25 ms, lists processes, locks onto the first `corvane …
 * backup …` process it finds and asks a Classifier to name the current phase. That name comes from
 * the process tree, the other masters' backup.sh, the trial container and corvane's open files,
 * and each (elapsed seconds, name) pair goes into samples_. Stop joins the thread and turns the
 * gaps between consecutive samples into seconds per phase name, in first-seen order; MedianPhases
 * then merges several runs. The sampler must exist before the backup starts, and Stop must come
 * after the backup ends so that the closing "(end)" sample is taken.
 */
#include "backup_phases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "harness/fakes/file_checks.hpp"

namespace corvane::bench {
namespace {

// Built from /proc/<pid>/stat. cmdline stays empty unless comm is one of the names in kNamed.
struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string comm;
  std::string cmdline;  // arguments joined by spaces
};

std::string Link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  // Returns an empty string when the link cannot be read, for example because the process has
  // ended.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Every live process; one may end between the listing and the reads, and is then left out.
std::vector<Proc> Processes() {
  std::vector<Proc> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    // atoi yields 0 for non-numeric entries such as "self", so they are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    const std::string stat = testing::Slurp(base + "/stat");
    // comm lies between the first '(' and the last ')', since the name itself may hold spaces or
    // parentheses. The size check makes sure a state field follows ") ".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    Proc p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    // Skips ") " so the stream starts at the state field, which is followed by ppid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> p.ppid;
    // Only the programs whose arguments name a phase: the sampler stays light beside what it measures.
    static const std::set<std::string> kNamed = {"corvane", "sh", "bash", "dash", "backup.sh", "etcd-backup.sh",
                                                  "etcd", "etcdctl"};
    if (kNamed.contains(p.comm)) {
      p.cmdline = testing::Slurp(base + "/cmdline");
      std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    }
    out.push_back(std::move(p));
  }
  ::closedir(proc);
  return out;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The files a process holds open, each with whether it was opened for writing.
std::vector<std::pair<std::string, bool>> OpenFiles(int pid) {
  std::vector<std::pair<std::string, bool>> out;
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((base + "/fd").c_str());
  if (fds == nullptr) return out;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const std::string target = Link(base + "/fd/" + e->d_name);
    // Only absolute paths are kept; pipe and socket targets such as "pipe:[…]" do not start with
    // '/'.
    if (target.empty() || target[0] != '/') continue;
    const std::string info = testing::Slurp(base + "/fdinfo/" + e->d_name);
    const size_t at = info.find("flags:");
    // fdinfo flags are octal. For example, "flags: 0100001" masked with O_ACCMODE gives 1
    // (O_WRONLY), which counts as writing.
    const long flags = at == std::string::npos ? 0 : std::strtol(info.c_str() + at + 6, nullptr, 8);
    // Keyed "path#fd", so each descriptor is distinct, and reopening a file on a new fd number
    // looks new.
    out.emplace_back(target + "#" + e->d_name, (flags & O_ACCMODE) != O_RDONLY);
  }
  ::closedir(fds);
  return out;
}

constexpr int kIntervalMs = 25;

class Classifier {
 public:
  // What the backup does now; empty when nothing can be named (corvane's own work between phases).
  std::string Name(const std::vector<Proc>& procs, int corvane) {
    // Maps each ppid to its children, then walks depth-first from corvane to collect every
    // descendant except corvane itself.
    std::map<int, std::vector<int>> children;
    for (const Proc& p : procs) children[p.ppid].push_back(p.pid);
    std::set<int> mine;
    std::vector<int> todo = {corvane};
    while (!todo.empty()) {
      const int pid = todo.back();
      todo.pop_back();
      for (int c : children[pid]) {
        if (mine.insert(c).second) todo.push_back(c);
      }
    }
    const std::string net = Link("/proc/" + std::to_string(corvane) + "/ns/net");
    bool packing = false, cp = false, tar = false, trial = false;
    std::string backup_sh;
    for (const Proc& p : procs) {
      const std::string base = "/proc/" + std::to_string(p.pid);
      // A trial process counts only in corvane's own network namespace.
      if (Has(p.cmdline, "--name=trial") && Link(base + "/ns/net") == net) trial = true;
      if (mine.contains(p.pid)) {
        if (Has(p.cmdline, "etcd-backup.sh")) packing = true;
        if (p.comm == "cp") cp = true;
        if (p.comm == "tar") tar = true;
      }
      // Not limited to descendants: the other masters' backup.sh runs appear in the same process
      // table. The first match in /proc order wins.
      if (Has(p.cmdline, "backup.sh") && !Has(p.cmdline, "etcd-backup.sh") && backup_sh.empty()) {
        // Which master: its UTS namespace, numbered in the order the backup reached them.
        const std::string uts = Link(base + "/ns/uts");
        auto it = std::find(masters_.begin(), masters_.end(), uts);
        // A UTS namespace first seen now gets the next master number, and the numbering persists
        // across samples.
        if (it == masters_.end()) it = masters_.insert(masters_.end(), uts);
        backup_sh = "backup.sh on master " + std::to_string(it - masters_.begin() + 1);
      }
    }
    // Precedence: trial restore, then etcd-backup.sh under corvane, then a master's backup.sh,
    // then corvane's open files.
    if (trial) {
      trial_seen_ = true;
      return "verify: trial restore (etcd container)";
    }
    if (packing) return cp ? "etcd-backup.sh: copy of the snapshot" : tar ? "etcd-backup.sh: pack" : "etcd-backup.sh: other";
    if (!backup_sh.empty()) return backup_sh;

    bool archive = false, opened = false, scratch_write = false, scratch_snap = false, scratch = false;
    bool snap_write = false, snap_read = false, node_archive = false;
    std::set<std::string> archive_fds;
    for (const auto& [file, write] : OpenFiles(corvane)) {
      const std::string path = file.substr(0, file.rfind('#'));
      if (path.ends_with(".tar.part")) {
        archive = true;
        archive_fds.insert(file);
        if (!archive_fds_.contains(file)) opened = true;
      } else if (Has(path, "/verify-")) {
        scratch = true;
        if (write) scratch_write = true;
        if (path.ends_with("etcd/etcd-snap.db") && !write) scratch_snap = true;
      } else if (Has(path, "etcd-snap.db")) {
        (write ? snap_write : snap_read) = true;
      } else if (Has(path, "/fulldir-") && Has(path, "/backup-")) {
        node_archive = true;
      }
    }
    // Replaced every sample, so `opened` means a .tar.part descriptor absent from the previous
    // sample.
    archive_fds_ = archive_fds;
    // Raised at most once per sample, so each new opening of the archive gets the next number:
    // "archive read #1", "#2" and so on.
    if (opened) ++reads_;
    if (scratch_write) return archive ? "verify: unpacking the archive" : "verify: unpacking the masters' files";
    if (scratch_snap) return "verify: integrity of the unpacked snapshot";
    if (archive) return "archive read #" + std::to_string(reads_);
    // After the trial, what corvane holds under the scratch directory is its removal.
    if (scratch) return trial_seen_ ? "verify: removing the scratch directory" : "verify: masters' files and certificates";
    if (snap_write) return "etcd snapshot (stream from the member)";
    if (snap_read || node_archive) return "manifest: hashing the snapshot and node archives";
    // Stop folds this unnamed time into the next named phase.
    return "";
  }

 private:
  std::vector<std::string> masters_;
  std::set<std::string> archive_fds_;
  int reads_ = 0;
  bool trial_seen_ = false;
};

// Takes the upper middle for an even count and returns 0 for an empty vector. For example, sorted
// {0, 2.0, 3.1, 4.0} gives 3.1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// The thread starts in the initializer list; thread_ is declared after done_ and samples_, so both
// exist before Run begins.
BackupPhaseSampler::BackupPhaseSampler() : thread_([this] { Run(); }) {}

// Joins here when Stop was never called.
BackupPhaseSampler::~BackupPhaseSampler() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

void BackupPhaseSampler::Run() {
  Classifier classify;
  int corvane = 0;
  std::chrono::steady_clock::time_point start;
  while (!done_) {
    const std::vector<Proc> procs = Processes();
    // Once the tracked pid disappears it is marked -1; this check runs before any search, so a
    // finished run is never re-detected.
    if (corvane != 0 && ::access(("/proc/" + std::to_string(corvane)).c_str(), F_OK) != 0) corvane = -1;
    if (corvane == 0) {
      for (const Proc& p : procs) {
        // If several processes match in one listing, the last one wins. Timing starts when the
        // process is found, not when it was started.
        if (p.comm == "corvane" && Has(p.cmdline, " backup ")) {
          corvane = p.pid;
          start = std::chrono::steady_clock::now();
        }
      }
    }
    if (corvane > 0) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      samples_.emplace_back(t, classify.Name(procs, corvane));
    }
    // Exits without sleeping. When done_ is set before corvane ends, no "(end)" sample exists and
    // the last interval is dropped.
    if (corvane < 0) {  // ended: the last sample closes the run
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      samples_.emplace_back(t, "(end)");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
  }
}

Phases BackupPhaseSampler::Stop() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  Phases out;
  auto add = [&](const std::string& name, double seconds) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, seconds);
    } else {
      it->second += seconds;
    }
  };
  // Each sample is charged the time up to the next one, and the last sample gets nothing. For
  // example, (0,""), (0.025,"etcd snapshot"), (0.05,"(end)") gives 0.025 s "in corvane before etcd
  // snapshot" and 0.025 s "etcd snapshot".
  for (size_t i = 0; i + 1 < samples_.size(); ++i) {
    std::string name = samples_[i].second;
    if (name.empty()) {
      size_t next = i + 1;
      while (next < samples_.size() && samples_[next].second.empty()) ++next;
      // If the run of empty samples reaches the final sample, normally "(end)", the time counts as
      // "at the end".
      name = next + 1 < samples_.size() ? "in corvane before " + samples_[next].second : "in corvane at the end";
    }
    add(name, samples_[i + 1].first - samples_[i].first);
  }
  return out;
}

Phases MedianPhases(const std::vector<Phases>& runs) {
  Phases out;
  for (const Phases& run : runs) {
    for (const auto& [name, seconds] : run) {
      if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; })) out.emplace_back(name, 0);
    }
  }
  // A run without the phase adds 0, so a phase seen in few runs can have a median of 0.
  for (auto& [name, median] : out) {
    std::vector<double> values;
    for (const Phases& run : runs) {
      auto it = std::find_if(run.begin(), run.end(), [&](const auto& p) { return p.first == name; });
      values.push_back(it == run.end() ? 0 : it->second);
    }
    median = Median(values);
  }
  return out;
}

}  // namespace corvane::bench
