/*
 * Looks up the running user without the system's name-service calls. HomeDir uses $HOME and
 * otherwise falls back to EffectiveUserEntry, which reads the whole password file and hands its
 * text to FindPasswdEntry. FindPasswdEntry walks the text line by line and splits each line with
 * Fields.
 */
#include "exec/user.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "paths.hpp"
#include "util/files.hpp"

namespace corvane::exec {
namespace {

// The colon-separated fields of one line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    // Empty fields are kept: "a::b" gives {"a", "", "b"} and "a:" gives {"a", ""}, so the field
    // count and index 5 (home) stay exact.
    out.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

}  // namespace

std::optional<PasswdEntry> FindPasswdEntry(std::string_view text, uid_t uid) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line with no newline is still read, and the loop then ends on the empty rest.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 7 || f[0].empty()) continue;
    uid_t id = 0;
    auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), id);
    // A uid of "12x" stops before "x" and fails the end check; "-1" or a number too large for
    // uid_t fails from_chars. Either way the line is skipped rather than matched.
    if (ec != std::errc{} || end != f[2].data() + f[2].size() || f[2].empty()) continue;
    // The first match wins, so a later line with the same uid is never seen.
    if (id == uid) return PasswdEntry{std::string(f[0]), id, std::string(f[5])};
  }
  return std::nullopt;
}

std::optional<PasswdEntry> EffectiveUserEntry() {
  auto text = utils::ReadWholeFile(paths::kPasswdFile);
  if (!text) return std::nullopt;
  return FindPasswdEntry(*text, ::geteuid());
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (auto entry = EffectiveUserEntry(); entry && !entry->home.empty()) return entry->home;
  return "/";
}

}  // namespace corvane::exec
