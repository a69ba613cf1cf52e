/*
 * Logs an error's text with the caller's source location, then hands the same error back for
 * returning.
 */
#include "util/logged.hpp"

#include <utility>

#include "console/log.hpp"

namespace corvane::utils {

Error Logged(Error e, std::source_location loc) {
  olog::Log(e.text(), loc);
  return e;
}

std::unexpected<Error> FailLogged(std::string text, std::source_location loc) {
  return std::unexpected(Logged(Error(std::move(text)), loc));
}

}  // namespace corvane::utils
