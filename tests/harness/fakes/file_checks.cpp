/*
 * Reads a file whole as bytes and reports the permission and special bits of a path's mode.
 */
#include "harness/fakes/file_checks.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace corvane::testing {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, and a failed stat returns 0, the same as a mode of 0.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace corvane::testing
