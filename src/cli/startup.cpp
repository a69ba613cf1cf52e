#include "cli/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "cli/command_words.hpp"
#include "cli/usage.hpp"
#include "console/color.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "console/status_line.hpp"
#include "exec/ssh.hpp"
#include "net/name_lookup.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "util/exit.hpp"
#include "util/files.hpp"

namespace corvane::cli {
namespace {

// Opens the log for appending; a new file gets mode 0644 whatever the umask.
Result<int> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    return fd;
  }
  if (errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + utils::ErrnoText(errno));
  return fd;
}

std::string DateTimePrefix() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::Now());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

int Main(const Words& argv, const Commands& commands) {
  net::UseBuiltInNameServices();
  olog::InitColor();
  olog::Msg{.Reason = "corvane is being deprecated and will be replaced in a future release", .Color = "Yellow"}
      .Print("WARNING");
  if (argv.size() < 2) usageExit();
  if (::geteuid() != 0) utils::ErrExit(Error("please run as a privileged user"));

  auto fd = OpenLogFile(std::string(paths::kLogFile));
  if (!fd) {
    olog::ErrOut(DateTimePrefix() + "error opening file: " + fd.error().text() + "\n");
    utils::ErrExit(fd.error());
  }
  olog::SetLogFd(*fd);
  // Progress only in the command the user typed, on a terminal; never in what one node runs on another.
  olog::DecideProgress(IsUserCommand(argv));
  const int status = Dispatch(argv, commands);
  // Before the exit handlers, which clean up the libraries the SSH client runs on. The error exit ends the
  // process at once; the kernel closes the connections then.
  exec::CloseConnections();
  return status;
}

}  // namespace corvane::cli
