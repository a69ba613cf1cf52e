/*
 * Asks a yes/no question on standard output and reads answers line by line until one is found in
 * kYes or kNo. ReadWord turns each line into one word or an error. Any read error is logged and
 * ends the process through Exit(1).
 */
#include "util/prompt.hpp"

#include <iostream>
#include <string>

#include "console/log.hpp"
#include "console/output.hpp"
#include "util/exit.hpp"
#include "util/strings.hpp"

namespace corvane::utils {
namespace {

// Matching is exact, so a form such as "yEs" is in neither list and the question is asked again.
const std::vector<std::string> kYes = {"y", "Y", "yes", "Yes", "YES"};
const std::vector<std::string> kNo = {"n", "N", "no", "No", "NO"};

// Reads one line holding exactly one word (blanks around it allowed).
Result<std::string> ReadWord(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return Fail(in.bad() ? "read error" : "EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string word = TrimSpace(line);
  if (word.empty()) return Fail("unexpected newline");
  // A line with blanks between words, such as "yes please", is refused rather than cut to its
  // first word.
  if (word.find_first_of(" \t\v\f") != std::string::npos) return Fail("expected newline");
  return word;
}

}  // namespace

bool AskForConfirmation(std::string_view prompt) { return AskForConfirmation(prompt, std::cin); }

bool AskForConfirmation(std::string_view prompt, std::istream& in) {
  std::string shown(prompt);
  while (true) {
    if (!shown.empty()) olog::Out(shown + "\n");
    olog::Out("Please type Yes/y to confirm or No/n to abort(Case insensitive):\n");
    auto word = ReadWord(in);
    if (!word) {
      olog::Log(word.error().text());
      Exit(1);
    }
    if (SliceContainsString(kYes, *word)) return true;
    if (SliceContainsString(kNo, *word)) return false;
    olog::Out("Please type yes or no and then press enter:\n");
    // After a wrong answer only the request to type yes or no is repeated, not the prompt itself.
    shown.clear();
  }
}

}  // namespace corvane::utils
