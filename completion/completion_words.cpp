// Writes the bash completion script from its template at build time: the visible command words of the
// command table and the releases of the built-in catalogue take the places of @CORVANE_COMMANDS@ and
// @CORVANE_RELEASES@. Usage: corvane_completion_words TEMPLATE OUTPUT. Exit status 1 on any failure.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_words.hpp"
#include "release/catalogue.hpp"
#include "util/strings.hpp"

namespace {

std::string VisibleWords() {
  std::vector<std::string> words;
  for (std::string_view w : corvane::cli::VisibleCommandWords()) words.emplace_back(w);
  return corvane::utils::Join(words, " ");
}

// Every release a user may name: the rows that are not kept for tag look-ups only, each once, in
// catalogue order.
std::string Releases() {
  std::vector<std::string> releases;
  for (const auto& row : corvane::release::BuiltInReleaseImages()) {
    if (row.Deprecated) continue;
    if (std::find(releases.begin(), releases.end(), row.Release) == releases.end()) releases.push_back(row.Release);
  }
  return corvane::utils::Join(releases, " ");
}

bool ReplaceOnce(std::string& text, std::string_view key, const std::string& value) {
  auto at = text.find(key);
  if (at == std::string::npos) return false;
  text.replace(at, key.size(), value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane_completion_words TEMPLATE OUTPUT\n";
    return 1;
  }
  std::ifstream in(argv[1]);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string text = buf.str();
  if (!ReplaceOnce(text, "@CORVANE_COMMANDS@", VisibleWords()) ||
      !ReplaceOnce(text, "@CORVANE_RELEASES@", Releases())) {
    std::cerr << argv[1] << " lacks @CORVANE_COMMANDS@ or @CORVANE_RELEASES@\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
