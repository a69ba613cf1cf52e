// The restore's own directory and its lock, on this node and as the command that holds them on another
// master (run here through /bin/sh, as the remote login shell runs it), in children with a private /tmp.
#include "recovery/restore_workspace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

namespace fs = std::filesystem;

std::string Listing(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += fs::relative(it->path(), dir).string() + " ";
  }
  return out;
}

TEST(RestoreWorkspaceTest, OneRestoreAtATimeAndNothingLeftOnceItSucceeded) {
  olog::SetColor(false);
  auto got = testing::RunIsolated({}, [] {
    std::string out;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    std::chrono::milliseconds slept{0};
    utils::ScopedClock clock([&](std::chrono::milliseconds d) { slept += d; });
    {
      auto ws = RestoreWorkspace::Open();
      if (!ws) return "open: " + ws.error().text();
      struct stat st{};
      ::stat(ws->dir().c_str(), &st);
      out += fmt::format("dir {:o} {}\n", st.st_mode & 07777, ws->dir().starts_with("/tmp/.kubeadm/restore-"));
      auto second = RestoreWorkspace::Open();
      out += "second: " + (second ? std::string("opened") : second.error().text()) +
             fmt::format(" after {} s\n", slept.count() / 1000);
      std::ofstream(ws->dir() + "etcd-snap.db") << "secrets";
      ws->Close(true);
      out += "after success: [" + Listing("/tmp/.kubeadm") + "]\n";
    }
    {
      auto ws = RestoreWorkspace::Open();
      if (!ws) return "reopen: " + ws.error().text();
      std::ofstream(ws->dir() + "etcd-snap.db") << "secrets";
      const std::string dir = ws->dir();
      ws->Close(false);
      out += "after failure: " + std::to_string(fs::exists(dir + "etcd-snap.db")) + " [" +
             utils::ReplaceAll(console.out(), dir, "<dir>") + "]\n";
      fs::remove_all(dir);
    }
    {
      // A failure before anything was unpacked keeps nothing and says nothing.
      auto ws = RestoreWorkspace::Open();
      if (!ws) return "reopen: " + ws.error().text();
      ws->Close(false);
      out += "empty failure: [" + Listing("/tmp/.kubeadm") + "]\n";
    }
    // A run killed while it holds the lock leaves it free.
    pid_t child = ::fork();
    if (child == 0) {
      auto ws = RestoreWorkspace::Open();
      if (ws) ::kill(::getpid(), SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    auto after = RestoreWorkspace::Open();
    out += fmt::format("killed holder: {} {}\n", WIFSIGNALED(status) ? "killed" : "exited",
                       after ? std::string("opened") : after.error().text());
    return out;
  });
  EXPECT_EQ(got.value_or("child failed"),
            "dir 700 true\n"
            "second: another restore is running on this node: /tmp/.kubeadm/restore.lock is locked after 25 s\n"
            "after success: []\n"
            "after failure: 1 [the files unpacked for this restore are kept in <dir> (for root only)\n]\n"
            "empty failure: []\n"
            "killed holder: killed opened\n");
}

// The command that holds a restore's directory and lock on another master, started as the remote login
// shell starts it: its standard input stays open while the restore runs.
struct Holder {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  int err = -1;  // its error output
};

Holder Start(const std::string& command) {
  int in[2], out[2], err[2];
  Holder h;
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return h;
  h.pid = ::fork();
  if (h.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  h.in = in[1];
  h.out = out[0];
  h.err = err[0];
  return h;
}

// Reads up to the first line end (or the end of the output).
std::string FirstLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAllFd(int fd) {
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

int Wait(Holder& h) {
  int status = 0;
  ::waitpid(h.pid, &status, 0);
  for (int fd : {h.in, h.out, h.err}) {
    if (fd >= 0) ::close(fd);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Short limits for the holders these tests start (no beats reach the first test's holders: their silence
// limit outlasts the test); the local restore's waits pass at once.
constexpr LockTimes kQuickWait{std::chrono::seconds(120), std::chrono::seconds(1)};
constexpr LockTimes kQuick{std::chrono::seconds(1), std::chrono::seconds(1)};

// Waits for a holder expected to end by itself: -2 (and the holder killed) when it still runs after the
// limit.
int WaitAtMost(Holder& h, std::chrono::seconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(100)) {
    int status = 0;
    if (::waitpid(h.pid, &status, WNOHANG) == h.pid) {
      for (int fd : {h.in, h.out, h.err}) ::close(fd);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(h.pid, SIGKILL);
  Wait(h);
  return -2;
}

TEST(RemoteWorkspaceCommandTest, HoldsTheSameLockAsThisNodeUntilItsInputEnds) {
  olog::SetColor(false);
  auto got = testing::RunIsolated({}, [] {
    utils::ScopedClock no_waits([](std::chrono::milliseconds) {});
    std::string out;
    // Left open to others by other work: made private first.
    fs::create_directories("/tmp/.kubeadm");
    fs::permissions("/tmp/.kubeadm", fs::perms::all);
    Holder first = Start(RemoteWorkspaceCommand(kQuickWait));
    const std::string dir = FirstLine(first.out);
    struct stat st{}, base{};
    ::stat(dir.c_str(), &st);
    ::stat("/tmp/.kubeadm", &base);
    out += fmt::format("first: {} {:o} {:o}\n", dir.starts_with("/tmp/.kubeadm/restore-") && dir.ends_with("/"),
                       st.st_mode & 07777, base.st_mode & 07777);
    // Another restore, from another master or from this node itself, fails once it has waited.
    Holder second = Start(RemoteWorkspaceCommand(kQuickWait));
    const std::string secondOut = ReadAllFd(second.out), secondErr = ReadAllFd(second.err);
    const int secondStatus = Wait(second);
    out += fmt::format("second: {} [{}] {}", secondStatus, secondOut, secondErr);
    {
      olog::ScopedLogCapture log;
      auto local = RestoreWorkspace::Open();
      out += "local: " + (local ? std::string("opened") : local.error().text()) + "\n";
    }
    // The restore ends its session: the input ends, the lock file goes and the lock is free.
    ::close(first.in);
    first.in = -1;
    const int firstStatus = Wait(first);
    out += fmt::format("first ended: {} lock file: {}\n", firstStatus, fs::exists("/tmp/.kubeadm/restore.lock"));
    Holder third = Start(RemoteWorkspaceCommand(kQuickWait));
    out += fmt::format("third: {}\n", FirstLine(third.out).starts_with("/tmp/.kubeadm/restore-"));
    // A local restore holding the lock stops a remote one too.
    ::close(third.in);
    third.in = -1;
    Wait(third);
    {
      olog::ScopedLogCapture log;
      auto local = RestoreWorkspace::Open();
      Holder fourth = Start(RemoteWorkspaceCommand(kQuickWait));
      const std::string fourthErr = ReadAllFd(fourth.err);
      const int fourthStatus = Wait(fourth);
      out += fmt::format("behind a local one: {} {}", fourthStatus, fourthErr);
    }
    return out;
  });
  EXPECT_EQ(got.value_or("child failed"),
            "first: true 700 700\n"
            "second: 1 [] another restore is running on this node: /tmp/.kubeadm/restore.lock is locked\n"
            "local: another restore is running on this node: /tmp/.kubeadm/restore.lock is locked\n"
            "first ended: 0 lock file: false\n"
            "third: true\n"
            "behind a local one: 1 another restore is running on this node: /tmp/.kubeadm/restore.lock is locked\n");
}

// A restore cut off from a master (or killed) never ends its session there: the holder lets go once the
// beats on its input stop, and not while they arrive.
TEST(RemoteWorkspaceCommandTest, LetsGoWhenTheBeatsStop) {
  olog::SetColor(false);
  auto got = testing::RunIsolated({}, [] {
    utils::ScopedClock no_waits([](std::chrono::milliseconds) {});
    std::string out;
    Holder held = Start(RemoteWorkspaceCommand(kQuick));
    out += fmt::format("started: {}\n", FirstLine(held.out).starts_with("/tmp/.kubeadm/restore-"));
    // Beats for three times the silence limit: still held.
    for (int beat = 0; beat < 10; ++beat) {
      if (::write(held.in, "\n", 1) != 1) return std::string("write failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    {
      olog::ScopedLogCapture log;
      auto local = RestoreWorkspace::Open();
      out += "while beating: " + (local ? std::string("opened") : local.error().text()) + "\n";
    }
    // No more beats, and the input stays open: the holder ends by itself and the lock is free.
    const int status = WaitAtMost(held, std::chrono::seconds(20));
    out += fmt::format("silent: {} lock file: {}\n", status, fs::exists("/tmp/.kubeadm/restore.lock"));
    auto after = RestoreWorkspace::Open();
    out += "after: " + (after ? std::string("opened") : after.error().text()) + "\n";
    return out;
  });
  EXPECT_EQ(got.value_or("child failed"),
            "started: true\n"
            "while beating: another restore is running on this node: /tmp/.kubeadm/restore.lock is locked\n"
            "silent: 0 lock file: false\n"
            "after: opened\n");
}

}  // namespace
}  // namespace corvane::recovery
