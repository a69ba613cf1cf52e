// Directory listing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::utils {

struct FileEntry {
  std::string name;
  std::uintmax_t size = 0;
  mode_t mode = 0;
  std::chrono::system_clock::time_point modified;
};

// The regular files of dir whose extension (from the last ".") equals ext exactly, in name order.
// An unreadable directory returns the system error; no match returns "no files where found in<dir>".
Result<std::vector<FileEntry>> GetFiles(std::string_view dir, std::string_view ext);

// The whole content of a file. Fails with "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(std::string_view path);

// The text of errno value e, as the system describes it.
std::string ErrnoText(int e);

}  // namespace corvane::utils
