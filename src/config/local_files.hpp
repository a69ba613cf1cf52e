// Local file reads, writes and copies of the cluster configuration subsystem. Failures are written to
// the log and returned; texts name the operation and the path ("open <path>: <system text>").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::config {

// The whole content of path, or the error of opening or reading it.
Result<std::string> ReadTextFile(std::string_view path);

// Creates or truncates path, sets its mode to exactly `mode` (also for a file that existed) and writes
// text. Returns the first error of open, chmod, write or close.
Status WriteTextFile(std::string_view path, std::string_view text, mode_t mode);

// Copies src to dst: dst is created or truncated (permission 0666 before the umask), set to `mode`, filled
// with the bytes of src and closed; the close error is returned too. A partly written dst may remain.
Status CopyFile(std::string_view src, std::string_view dst, mode_t mode);

}  // namespace corvane::config
