// The parser of addon templates: the common core of the double-brace template language.
//   text              copied as is
//   {{ pipeline }}    the pipeline's value, HTML-escaped
//   {{- ... -}}       "{{-" followed by white space drops the white space before the action, white space
//                     followed by "-}}" the white space after it
//   {{/* ... */}}     a comment (trim markers allowed)
//   {{if p}} {{else if p}} {{else}} {{end}}, {{with p}} ... {{end}}, {{range p}} ... {{else}} ... {{end}}
// A pipeline is commands separated by "|"; each command's value is the last argument of the next. A
// command is one operand (".", ".KEY", ".KEY.SUB", a "quoted" text) or a function with operands:
// html, len, not, eq, ne.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::addons::tmpl {

struct Operand {
  enum class Kind { Dot, Field, Literal };
  Kind kind = Kind::Dot;
  std::vector<std::string> path;  // Field: the keys after the dot, in order
  std::string literal;            // Literal: the text
};

struct Command {
  std::string function;  // empty: the command is its one operand
  std::vector<Operand> args;
};

struct Pipeline {
  std::vector<Command> commands;
};

struct Node {
  enum class Kind { Text, Output, If, With, Range };
  Kind kind = Kind::Text;
  std::string text;  // Text
  Pipeline pipe;     // the others
  int line = 1;      // where the action begins
  std::vector<Node> body, otherwise;
};

// The functions a command may call.
inline constexpr std::string_view kFunctions[] = {"html", "len", "not", "eq", "ne"};

// Parses the whole text of the template called name. Fails with "template: <name>:<line>: <what>",
// <line> being where the offending action begins: "unclosed action", "unclosed comment", "unexpected
// EOF" (a block without its end), "unexpected {{end}}" / "unexpected {{else}}", and "unsupported action
// <action>" for anything beyond the language above (variables, define, template, block, break, other
// functions, parentheses, ...).
Result<std::vector<Node>> Parse(std::string_view name, std::string_view text);

}  // namespace corvane::addons::tmpl
