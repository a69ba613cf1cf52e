/*
 * Sweeps away leftover scratch directories whose maker process is gone, then makes a new one named
 * after this process. MakeOwnedScratch runs the sweep once per parent and prefix pair in each
 * process, under a mutex, before it calls mkdtemp. RemoveStaleScratch reads the pid out of each
 * name and probes it with signal 0.
 */
#include "harness/fakes/owned_scratch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace corvane::testing {
namespace fs = std::filesystem;

void RemoveStaleScratch(const std::string& parent, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // Keeps only names whose rest is digits followed by a dash. For prefix "d-" and name
    // "d-4211-aB3xYz", rest is "4211-aB3xYz", the dash is at 4, and the first non-digit is also at
    // 4.
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const long long pid = std::atoll(rest.substr(0, dash).c_str());
    // A directory is removed only when kill reports ESRCH. A live process, or a probe that is
    // refused (EPERM), keeps it.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
}

std::string MakeOwnedScratch(const std::string& parent, const std::string& prefix) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (swept.insert(parent + "/" + prefix).second) RemoveStaleScratch(parent, prefix);
  }
  std::string tmpl = parent + "/" + prefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::generic_category().message(errno));
  }
  return tmpl;
}

}  // namespace corvane::testing
