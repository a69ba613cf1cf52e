// A remote command run so that, when its attempt runs out of time, the command can be made sure to be gone
// on the other node before it is started again: commands such as a data restore (rm -rf, mv) or a member
// re-add must never run twice at once.
//
// The command runs behind a marker directory of its own, "/tmp/.corvane-attempt-<token>" (mode 0700):
// its first step makes the directory, which fails when it exists, and then records the command's session
// (the login shell that sshd starts in a session of its own; the product's children stay in it, in
// process groups of their own). The stop takes the same directory first: when it can, the command never
// started and never will; when it cannot, it ends every process of the recorded session and waits until
// none is left.
#pragma once

#include <string>
#include <string_view>

namespace corvane::exec {

// A fresh token: 16 random lowercase hexadecimal characters.
std::string NewAttemptToken();

// The command line that runs command behind the token's marker directory. The command's output and exit
// status are its own; when the marker is taken already (its stop came first) nothing runs and the status
// is 125. The marker is removed when the command's shell exits.
std::string GuardedCommandLine(std::string_view command, std::string_view token);

// The command line that makes sure the guarded command of the token is gone: exit status 0 once it never
// started, has ended, or was ended (TERM to its session, KILL after 10 s); 1 when it could not be ended
// within 15 s or its session could not be read.
std::string StopCommandLine(std::string_view token);

}  // namespace corvane::exec
