/*
 * Runs one child with posix_spawnp, its standard input on /dev/null and its standard output and
 * error on close-on-exec pipes. A single poll loop feeds both pipes to the sinks until both reach
 * end of file or the deadline passes. A pidfd, when the kernel gives one, lets the loop see the
 * exit and reap the child. Afterwards the code waits for the child up to the deadline, kills its
 * process group on time-out, and turns the wait status into the outcome. The hook holds
 * SpawnProcess until ScopedSpawnHook swaps it.
 */
#include "exec/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace corvane::exec {
namespace {

// sigdescr_np gives null for a number it does not know, which yields "signal N".
std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s(d);
  // The platform's texts read "Killed", "Terminated"; messages use the lower-case form.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Gives -1 when pidfd_open fails; the waits below then fall back to waitpid with WNOHANG and a 1
// ms sleep.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

using Clock = std::chrono::steady_clock;

// Clamps the poll time-out to the range 0 to 60000 ms so it fits an int: with 90 s left, poll
// waits 60000 ms and the loop polls again.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

// The checks run in order, so a start failure wins over a signal, and a signal wins over a
// non-zero status.
std::optional<Error> SpawnOutcome::failure() const {
  if (!started) return Error(start_error);
  if (term_signal != 0) return Error("signal: " + SignalName(term_signal));
  if (exit_status != 0) return Error(fmt::format("exit status {}", exit_status));
  return std::nullopt;
}

SpawnOutcome SpawnProcess(const SpawnRequest& req, const OutputSink& out, const OutputSink& err) {
  SpawnOutcome outcome;
  const auto deadline = Clock::now() + req.timeout;

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = "pipe: " + utils::ErrnoText(errno);
    return outcome;
  }
  // Wrapping the ends at once means a failing second pipe2 still closes the first pipe.
  utils::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = "pipe: " + utils::ErrnoText(errno);
    return outcome;
  }
  utils::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on descriptors 1 and 2, so the child keeps those while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // The child starts with an empty signal mask and SIGPIPE at its default, not whatever this
  // process blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a deadline takes the whole tree
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const std::string& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, req.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or read would never return 0 while the child lives.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    // A bare name that PATH lookup cannot find gives ENOENT.
    if (rc == ENOENT && req.program.find('/') == std::string::npos) {
      outcome.start_error = fmt::format("exec: \"{}\": executable file not found in $PATH", req.program);
    } else {
      outcome.start_error = fmt::format("fork/exec {}: {}", req.program, utils::ErrnoText(rc));
    }
    return outcome;
  }
  outcome.started = true;

  utils::UniqueFd pidfd(PidfdOpen(pid));
  bool exited = false;
  int wstatus = 0;
  // Once the child is reaped, later calls return at once and wstatus keeps the first result.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) exited = true;
  };

  char buf[65536];
  pollfd fds[3];
  while (true) {
    int n = 0;
    int out_idx = -1, err_idx = -1, pid_idx = -1;
    if (out_r.get() >= 0) { fds[n] = {out_r.get(), POLLIN, 0}; out_idx = n++; }
    if (err_r.get() >= 0) { fds[n] = {err_r.get(), POLLIN, 0}; err_idx = n++; }
    if (n == 0) break;  // both streams ended
    // The pidfd is polled only until the reap, since it stays readable after exit and would keep
    // waking poll.
    if (!exited && pidfd.get() >= 0) { fds[n] = {pidfd.get(), POLLIN, 0}; pid_idx = n++; }
    if (Clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), MillisUntil(deadline));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, utils::UniqueFd& fd, const OutputSink& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      // One read per ready stream per pass; a hang-up also sets revents, and its read of 0 closes
      // that stream.
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_idx, out_r, out);
    drain(err_idx, err_r, err);
    if (pid_idx >= 0 && fds[pid_idx].revents != 0) reap(0);
  }

  if (outcome.timed_out) {
    ::kill(-pid, SIGKILL);
  } else if (!exited) {
    // Output has ended; the child may still run with its streams closed. Wait for it until the deadline.
    while (!exited) {
      if (pidfd.get() >= 0) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int pr = ::poll(&p, 1, MillisUntil(deadline));
        if (pr > 0) reap(0);
      } else {
        reap(WNOHANG);
        if (!exited) ::usleep(1000);
      }
      if (!exited && Clock::now() >= deadline) {
        outcome.timed_out = true;
        ::kill(-pid, SIGKILL);
        break;
      }
    }
  }
  // Whatever else of its group is left goes with it once the deadline has passed.
  if (outcome.timed_out) ::kill(-pid, SIGKILL);
  // After SIGKILL this blocking wait collects the child; it does nothing if the child was already
  // reaped.
  reap(0);
  if (WIFEXITED(wstatus)) {
    outcome.exit_status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    outcome.term_signal = WTERMSIG(wstatus);
  }
  return outcome;
}

SpawnFn& execCommandCtx() {
  static SpawnFn hook = SpawnProcess;
  return hook;
}

// saved_ takes the current hook before replacing it, so nested scopes restore in reverse order.
ScopedSpawnHook::ScopedSpawnHook(SpawnFn fn) : saved_(execCommandCtx()) { execCommandCtx() = std::move(fn); }
ScopedSpawnHook::~ScopedSpawnHook() { execCommandCtx() = std::move(saved_); }

}  // namespace corvane::exec
