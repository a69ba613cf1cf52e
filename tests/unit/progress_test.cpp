// Progress on long waits: the status line drawn by WaitProgress through the console seam, what a
// terminal shows of it, and the decision to show it at all (a real pseudo-terminal and a pipe).
#include "util/progress.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_words.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "console/status_line.hpp"
#include "util/clock.hpp"

namespace corvane::utils {
namespace {

// A fake wall clock that tests move by hand; safe to read from the refresher thread.
struct FakeClock {
  std::atomic<long long> seconds{1'700'000'000};
  ScopedClock scope{[](std::chrono::milliseconds) {},
                    [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load())); }};
};

// What a terminal shows after receiving bytes: carriage return, line feed, "erase to end of line"
// (ESC [ K) and other escape sequences passed through as they are.
std::string Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    std::string& row = rows.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      row.resize(std::min(row.size(), col));
      i += 2;
    } else {
      if (col < row.size()) {
        row[col] = c;
      } else {
        row.push_back(c);
      }
      ++col;
    }
  }
  std::string screen;
  for (std::size_t r = 0; r < rows.size(); ++r) screen += rows[r] + (r + 1 < rows.size() ? "\n" : "");
  return screen;
}

// The same console activity, with and without progress shown.
void Activity(FakeClock& clock) {
  olog::Out("Waiting for the cluster to become healthy\n");
  WaitProgress progress("Waiting for the cluster", std::chrono::seconds(150));
  for (int i = 1; i <= 3; ++i) {
    progress.SetLabel("pod count check " + std::to_string(i) + " of 30");
    olog::Out(".");
    clock.seconds += 5;
    progress.Refresh();
  }
  olog::Out("\n");
  olog::Out("from:  a/pause:3.1 to:  b/pause:3.1\n");
}

TEST(WaitProgressTest, NotShownChangesNothingAndStartsNothing) {
  FakeClock clock;
  olog::ScopedProgressShown shown(false);
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;
  Activity(clock);
  olog::SetStatus("never");
  olog::ClearStatus();
  EXPECT_EQ(console.out(), "Waiting for the cluster to become healthy\n...\nfrom:  a/pause:3.1 to:  b/pause:3.1\n");
  EXPECT_EQ(log.text(), "");
}

TEST(WaitProgressTest, ShownDrawsBelowTheOutputAndLeavesTheScreenAsWithout) {
  FakeClock clock;
  olog::ScopedProgressShown shown(true);
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;
  Activity(clock);
  const std::string bytes = console.out();
  // The line was there while waiting: after the dots, with the attempt and the seconds spent.
  EXPECT_NE(bytes.find("..  pod count check 2 of 30: 10 s of 150 s"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("...  pod count check 3 of 30: 15 s of 150 s"), std::string::npos) << bytes;
  // Once the wait is over, the terminal shows exactly the plain output, and the log saw none of it.
  EXPECT_EQ(Screen(bytes), "Waiting for the cluster to become healthy\n...\nfrom:  a/pause:3.1 to:  b/pause:3.1\n");
  EXPECT_EQ(log.text(), "");
}

TEST(WaitProgressTest, StatusLineNeverWrapsAndStopsForGood) {
  FakeClock clock;
  olog::ScopedProgressShown shown(true);
  olog::ScopedConsoleCapture console;
  const std::string long_label(200, 'x');
  {
    WaitProgress progress(long_label);
    const std::string bytes = console.out();
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_LT(Screen(bytes).size(), 80u);  // cut to the 80 columns of a console without a size
    EXPECT_EQ(bytes.substr(0, 10), "xxxxxxxxxx");
  }
  // No room left after an unfinished line of 75 columns: nothing is drawn beside it.
  const std::size_t before = console.out().size();
  olog::Out(std::string(75, '.'));
  olog::SetStatus("kubeadm init: 3 s of 185 s");
  EXPECT_EQ(console.out().substr(before), std::string(75, '.'));
  olog::Out("\n");
  // Once the process is ending, no status line is drawn again.
  olog::StopProgress();
  olog::SetStatus("late refresh");
  EXPECT_EQ(console.out().find("late refresh"), std::string::npos);
}

// Runs body in a child whose standard output is a pseudo-terminal (raw, so the bytes come through
// unchanged) or a pipe; returns what the child wrote.
std::string RunChild(bool on_terminal, const std::function<void()>& body) {
  int fd = -1;
  pid_t pid = -1;
  if (on_terminal) {
    termios raw{};
    cfmakeraw(&raw);
    winsize ws{.ws_row = 24, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
    pid = forkpty(&fd, nullptr, &raw, &ws);
  } else {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid = fork();
    if (pid == 0) {
      dup2(p[1], STDOUT_FILENO);
      close(p[0]);
      close(p[1]);
    } else {
      close(p[1]);
      fd = p[0];
    }
  }
  if (pid == 0) {
    body();
    _exit(0);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of the pipe, or EIO once the terminal's last writer has gone
    }
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

void Migration(const cli::Words& argv) {
  olog::DecideProgress(cli::IsUserCommand(argv));
  WaitProgress progress("Image 1 of 2: pause:3.1");
  olog::Out("from:  a/pause:3.1 to:  b/pause:3.1\n");
}

TEST(ProgressDecisionTest, OnlyTheUsersCommandOnATerminalShowsProgress) {
  const std::string plain = "from:  a/pause:3.1 to:  b/pause:3.1\n";
  const cli::Words registry = {"corvane", "registry", "--to", "b", "--local"};

  const std::string terminal = RunChild(true, [&] { Migration(registry); });
  EXPECT_NE(terminal.find("Image 1 of 2: pause:3.1: 0 s"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("\r\x1b[K"), std::string::npos) << terminal;
  EXPECT_EQ(Screen(terminal), plain);

  EXPECT_EQ(RunChild(false, [&] { Migration(registry); }), plain);
  for (const cli::Words& hidden : {cli::Words{"corvane", "etcd", "status"}, cli::Words{"corvane", "down", "--skip"},
                                   cli::Words{"corvane", "docker", "trypull", "r", "/kube-proxy:v1.13.5"},
                                   cli::Words{"corvane", "certs", "--node-json"},
                                   cli::Words{"corvane"}}) {
    EXPECT_EQ(RunChild(true, [&] { Migration(hidden); }), plain) << hidden[hidden.size() > 1 ? 1 : 0];
  }
}

}  // namespace
}  // namespace corvane::utils
