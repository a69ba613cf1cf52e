/*
 * Small text helpers that build new strings and leave their inputs unchanged. Some build on each
 * other: FormatList uses Join, ShellWord uses ReplaceAll, and ReplaceAndTrimSpace uses TrimSpace.
 */
#include "util/strings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace corvane::utils {
namespace {
// Only ASCII white space counts; every byte at or above 0x80 is kept.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Empty pieces are kept: with sep ",", "a,,b," gives "a", "", "b" and "". An empty sep would
    // match at the same place forever, which is why sep must not be empty.
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Each byte goes through unsigned char first, so a byte above 0x7F is never passed to tolower as
  // a negative value, which it does not accept.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string WithSlash(std::string_view s) { return std::string(s) + (s.ends_with('/') ? "" : "/"); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at every position, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    // The search resumes after the replaced text, so inserted text is never searched again:
    // replacing "a" with "aa" in "aa" gives "aaaa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes and DEL become two hex digits, so byte 0x01 gives "\x01"; bytes at
        // or above 0x80 pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool SliceContainsString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool SliceContainsSlice(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return SliceContainsString(list, w); });
}

Result<std::string> ConvertToString(std::istream& in) {
  std::string out, line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a final line without a line end is not part of the result
    out.append(line).push_back('\n');
  }
  // A loop stopped by the end of input sets only eof and fail, which are not read errors; only
  // bad() reports one.
  if (in.bad()) return Fail("read error");
  return out;
}

std::string ReplaceAndTrimSpace(std::string_view s, std::string_view old) {
  std::string out(s);
  // Only the first occurrence is removed: "a-b-c" with "-" gives "ab-c".
  if (size_t pos = out.find(old); pos != std::string::npos) out.erase(pos, old.size());
  return TrimSpace(out);
}

bool ParseInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  // from_chars accepts a leading '-' but not '+', so a '+' is stripped first, and "+-5", which
  // would then parse as negative, is refused.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return false;
  }
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  // Overflow of long long gives a range error, and trailing text such as "12a" leaves ptr short of
  // end; both give false.
  return ec == std::errc() && ptr == end;
}

std::string ShellWord(std::string_view s) {
  auto safe = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("@%+=:,./_-").find(ch) != std::string_view::npos;
  };
  bool plain = !s.empty();
  for (char ch : s) plain = plain && safe(ch);
  if (plain) return std::string(s);
  // Each single quote ends the quoted text, adds an escaped quote and opens a new quoted part:
  // it's becomes 'it'\''s'.
  return "'" + ReplaceAll(s, "'", "'\\''") + "'";
}

}  // namespace corvane::utils
