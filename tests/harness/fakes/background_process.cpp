/*
 * Starts a child with posix_spawnp in a process group of its own and stops it by signalling that
 * whole group, so processes it started go too. pid_ holds the child's id until it is reaped, and
 * is -1 before a successful start and after reaping, which keeps alive() and Stop() from acting on
 * an id that is no longer the child's.
 */
#include "harness/fakes/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace corvane::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null; output is appended to log_file, created with mode 0644, and
  // standard error is duplicated onto it after that open, so both share the file.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id equals its pid, which is why the
  // signals go to -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // On failure pid_ stays -1, so started() is false and Stop() does nothing.
  if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A child that has exited is reaped here, and pid_ is cleared so later calls do not signal that
  // id.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // 50 checks 100 ms apart give the group about five seconds after SIGTERM.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // whatever of the group is left
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid_, SIGKILL);
  // Still running after the grace period: killed, then waited for without WNOHANG.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace corvane::testing
