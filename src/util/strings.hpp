// Text and list helpers shared by every subsystem.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::utils {

// s without white space (space, \t, \n, \v, \f, \r) at both ends.
std::string TrimSpace(std::string_view s);
// s split at every occurrence of sep (sep must not be empty); "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The pieces joined with sep between them.
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);
// s in lower case (ASCII).
std::string ToLower(std::string_view s);
// Whether s begins / ends with the affix.
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// s ending in one "/": s itself when it ends in one already, else s with one added ("" gives "/").
std::string WithSlash(std::string_view s);
// s with every occurrence of from replaced by to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// A list as messages print it: the elements separated by single spaces inside square brackets.
std::string FormatList(const std::vector<std::string>& items);
// A text in double quotes with Go-style escapes (\", \\, \n, \t, \r, \xNN for other control bytes).
std::string Quote(std::string_view s);

// True when some element equals s exactly.
bool SliceContainsString(const std::vector<std::string>& list, std::string_view s);
// True when every element of wanted is in list (an empty wanted list gives true).
bool SliceContainsSlice(const std::vector<std::string>& list, const std::vector<std::string>& wanted);

// Every complete line of the stream, line ends included; a final line without a line end is dropped.
// A read error other than the end of the stream returns that error.
Result<std::string> ConvertToString(std::istream& in);

// s with the first occurrence of old removed, then trimmed of white space.
std::string ReplaceAndTrimSpace(std::string_view s, std::string_view old);

// s unchanged when it holds only letters, digits and "@%+=:,./_-"; otherwise s in single quotes for a
// POSIX shell (each "'" written as "'\''"), so the shell reads it as one literal word. An empty s gives
// "''", an empty word, rather than nothing.
std::string ShellWord(std::string_view s);

// Parses a whole text as a decimal integer (optional sign); false on anything else or on overflow.
bool ParseInt(std::string_view s, long long& out);

}  // namespace corvane::utils
