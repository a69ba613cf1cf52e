// Errors that are logged where they are met: for the return statements that log what they return.
#pragma once

#include <expected>
#include <source_location>
#include <string>

#include "util/error.hpp"

namespace corvane::utils {

// Logs e's text (with the caller's place in the code) and returns e.
Error Logged(Error e, std::source_location loc = std::source_location::current());

// Logs text (with the caller's place in the code) and returns it as a failure.
std::unexpected<Error> FailLogged(std::string text, std::source_location loc = std::source_location::current());

}  // namespace corvane::utils
