/*
 * Debug reads DEBUG on every call; Print always logs the formatted list with the caller's location
 * and also prints it when Debug is true.
 */
#include "util/debug.hpp"

#include <cstdlib>
#include <cstring>

#include "console/log.hpp"
#include "console/output.hpp"
#include "util/strings.hpp"

namespace corvane::utils {

bool Debug() {
  const char* v = std::getenv("DEBUG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void Print(const std::vector<std::string>& items, std::source_location loc) {
  std::string line = FormatList(items);
  if (Debug()) olog::Out(line + "\n");
  olog::Log(line, loc);
}

}  // namespace corvane::utils
