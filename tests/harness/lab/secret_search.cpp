/*
 * Searches for canary values in file contents and in the command lines of running processes.
 * FilesHoldingCanaries walks each root, prunes skipped subtrees, reads each regular, non-link file
 * of at most 64 MiB whole, and reports every canary it holds together with its permission bits
 * from lstat. CommandLineWatch starts a thread in its constructor that scans /proc every 20 ms
 * until the destructor stops and joins it. Findings and ProcessesSeen read, under the same mutex,
 * what that thread writes.
 */
#include "harness/lab/secret_search.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/fakes/file_checks.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kLargestFile = 64ull << 20;

}  // namespace

// Plain substring matching, reported in the order of `canaries`. An empty value is skipped because
// find("") matches any text.
std::vector<std::string> CanariesIn(const std::string& text, const std::vector<Canary>& canaries) {
  std::vector<std::string> out;
  for (const Canary& c : canaries) {
    if (!c.value.empty() && text.find(c.value) != std::string::npos) out.push_back(c.name);
  }
  return out;
}

std::vector<SecretFinding> FilesHoldingCanaries(const std::vector<std::string>& roots,
                                                const std::vector<Canary>& canaries,
                                                const std::vector<std::string>& skip) {
  std::vector<SecretFinding> out;
  for (const std::string& root : roots) {
    std::error_code ec;
    // skip_permission_denied passes over unreadable directories instead of ending the walk. A root
    // that cannot be opened leaves ec set, so the loop body never runs for it and the next root is
    // tried.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string path = it->path().string();
      bool skipped = false;
      // A skip entry matches anywhere in the path, not only as a whole component.
      for (const std::string& s : skip) skipped = skipped || path.find(s) != std::string::npos;
      if (skipped) {
        // Pruning a skipped directory also keeps its whole subtree from being walked.
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      // is_regular_file follows symbolic links, so is_symlink is checked as well to leave out
      // links that point to regular files.
      if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->file_size(ec) > kLargestFile) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      for (const std::string& name : CanariesIn(Slurp(path), canaries)) {
        // lstat reports the file's own mode, and 07777 keeps the permission, setuid, setgid and
        // sticky bits. For example, 0100640 becomes 0640.
        out.push_back(SecretFinding{path, name, static_cast<unsigned>(st.st_mode & 07777)});
      }
    }
  }
  return out;
}

CommandLineWatch::CommandLineWatch(std::string comm, std::vector<Canary> canaries)
    : comm_(std::move(comm)), canaries_(std::move(canaries)) {
  // The thread uses `this`. Every member it touches is declared before thread_, so each is
  // constructed before the thread starts.
  thread_ = std::thread([this] {
    while (!stop_) {
      Scan();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

CommandLineWatch::~CommandLineWatch() {
  // The thread sees stop_ only between rounds, so destruction can wait up to one scan plus 20 ms.
  stop_ = true;
  thread_.join();
}

void CommandLineWatch::Scan() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = Slurp("/proc/" + pid + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != comm_) continue;
    std::string line = Slurp("/proc/" + pid + "/cmdline");
    // Arguments are NUL-separated, so "a\0b\0" becomes "a b ".
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Every matching pid is counted, but findings are deduplicated by line text. Two processes
    // with the same command line therefore give one finding.
    seen_pids_.insert(std::atoi(pid.c_str()));
    if (!seen_lines_.insert(line).second) continue;
    for (const std::string& name : CanariesIn(line, canaries_)) {
      findings_.push_back(SecretFinding{"pid " + pid + ": " + line, name, 0});
    }
  }
}

std::vector<SecretFinding> CommandLineWatch::Findings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return findings_;
}

size_t CommandLineWatch::ProcessesSeen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_pids_.size();
}

}  // namespace corvane::testing
