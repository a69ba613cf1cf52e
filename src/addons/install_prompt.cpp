/*
 * Makes sure the addon's package is installed. If the package query reports it missing, the code
 * shows the yum command, reads one character from the given stream and runs yum only when that
 * character is 'y'.
 */
#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "addons/addon.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "release/rpm.hpp"
#include "util/files.hpp"

namespace corvane::addons {

Status Addon::handleInstallAddonPrompt() const { return handleInstallAddonPrompt(std::cin); }

Status Addon::handleInstallAddonPrompt(std::istream& in) const {
  TRY_ASSIGN(bool installed, release::isRpmInstalled(name, rpmVersion));
  const std::string package = name + "-" + rpmVersion;
  const std::string cmd = fmt::format("yum install {} -y", package);
  if (installed) return Ok();

  olog::Out("[WARNING] This operation will run a yum cmd on your system: " + cmd + "\n");
  olog::Out("press [y] to continue ...\n");
  char answer = 0;
  // errno is cleared so that a failed read with no errno set is reported as "EOF" rather than with
  // a stale error.
  errno = 0;
  if (!in.get(answer)) {
    int e = errno;
    Error err(in.eof() || e == 0 ? "EOF" : "read /dev/stdin: " + utils::ErrnoText(e));
    olog::Log(err.text());
    return Fail(err);
  }
  // Only a lowercase 'y' goes ahead. 'Y', a bare line end or any other character cancels, and the
  // error carries the command that would have run.
  if (answer != 'y') {
    olog::Out("Canceled\n");
    return Fail("user canceled request to automatically install addon. Cmd that would have been ran: " + cmd);
  }
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "yum", {"install", package, "-y"});
  if (!r.ok()) return Fail(*r.error);
  return Ok();
}

}  // namespace corvane::addons
