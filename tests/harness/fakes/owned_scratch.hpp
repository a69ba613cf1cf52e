// Scratch directories of servers and test hosts that a test run leaves behind when it is killed (a time
// limit, a lost session) would pile up on the machine, in /run's memory among other places. Each is named
// after the process that made it, "<parent>/<prefix><pid>-XXXXXX", so that the next test process can tell
// the ones whose maker is gone and remove them before it makes its own.
#pragma once

#include <string>

namespace corvane::testing {

// Makes a new directory "<parent>/<prefix><this process's id>-XXXXXX" (mode 0700, as mkdtemp makes it)
// and returns its path, after removing, the first time in this process for that parent and prefix,
// every such directory whose process has ended. Throws std::runtime_error when it cannot be made.
std::string MakeOwnedScratch(const std::string& parent, const std::string& prefix);

// Removes the directories MakeOwnedScratch made under parent with prefix whose process has ended.
void RemoveStaleScratch(const std::string& parent, const std::string& prefix);

}  // namespace corvane::testing
