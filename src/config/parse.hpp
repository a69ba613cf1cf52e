// The first step of reading a cluster description: its text decoded into a Configuration, nothing else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/cluster_config.hpp"

namespace corvane::config {

// Why a text is not a description, and where in it (line and column from 1; 0 when the failure has no
// place, as for a text that is too large).
struct ParseError {
  int line = 0;
  int column = 0;
  std::string what;

  // "<source>: line L, column C: <what>", or "<source>: <what>" without a place.
  std::string Describe(std::string_view source) const;
};

// Decodes the text of a description: unknown keys are ignored and an empty document is an empty
// Configuration. Bad YAML (utils::LoadYaml's limits included) and values of the wrong kind are errors.
// Reads no file and prints nothing.
std::expected<Configuration, ParseError> Parse(std::string_view text);

}  // namespace corvane::config
