/*
 * Finds secret values in argument lists and shell command lines, and hides them in text.
 * HidingEcho buffers a stream's output up to its last line end, so a secret split across chunks is
 * whole before it is hidden and written.
 */
#include "exec/secrets.hpp"

#include <array>
#include <string_view>

#include "console/known_secrets.hpp"

namespace corvane::exec {

std::vector<std::string> SecretsIn(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 4> kFlags = {"--token", "--discovery-token", "--tls-bootstrap-token",
                                                             "--certificate-key"};
  std::vector<std::string> secrets;
  for (size_t i = 0; i < args.size(); ++i) {
    for (std::string_view flag : kFlags) {
      std::string_view arg = args[i];
      // Both forms are checked against every flag: "--token abc" takes the next argument unless it
      // is empty, and "--token=abc" takes "abc"; "--token=" alone fails the size test and yields
      // nothing.
      if (arg == flag && i + 1 < args.size() && !args[i + 1].empty()) secrets.push_back(args[i + 1]);
      if (arg.size() > flag.size() + 1 && arg.starts_with(flag) && arg[flag.size()] == '=') {
        secrets.emplace_back(arg.substr(flag.size() + 1));
      }
    }
  }
  return secrets;
}

std::vector<std::string> SecretsInCommandLine(std::string_view line) {
  static constexpr std::string_view kSpace = " \t\n\r";
  static constexpr std::string_view kQuotes = "'\"";
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = line.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    // Each white-space word then has quotes peeled from both ends, so "'--token=abc'" is read as
    // --token=abc.
    std::string_view word = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    while (!word.empty() && kQuotes.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kQuotes.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    words.emplace_back(word);
    pos = end;
  }
  return SecretsIn(words);
}

std::string HideSecrets(std::string text, const std::vector<std::string>& secrets) {
  return olog::HideSecretsIn(std::move(text), secrets);
}

std::vector<std::string> HideSecrets(std::vector<std::string> lines, const std::vector<std::string>& secrets) {
  for (std::string& line : lines) line = HideSecrets(std::move(line), secrets);
  return lines;
}

HidingEcho::HidingEcho(std::vector<std::string> secrets, OutputSink write)
    : secrets_(std::move(secrets)), write_(std::move(write)) {
  // Empty secrets are dropped first; a secret holding a line end sets whole_, so all output is
  // held until Finish.
  std::erase(secrets_, std::string());
  for (const std::string& secret : secrets_) {
    if (secret.find_first_of("\r\n") != std::string::npos) whole_ = true;
  }
}

void HidingEcho::operator()(std::string_view chunk) {
  if (secrets_.empty()) {
    write_(chunk);
    return;
  }
  held_.append(chunk);
  if (whole_) return;
  // Everything up to and including the last line end goes out hidden: held "ab\ncd" writes "ab\n"
  // and keeps "cd" for the next chunk.
  const size_t end = held_.find_last_of("\r\n");
  if (end == std::string::npos) return;
  write_(HideSecrets(held_.substr(0, end + 1), secrets_));
  held_.erase(0, end + 1);
}

void HidingEcho::Finish() {
  if (held_.empty()) return;
  // The held tail goes out hidden once; clear() leaves held_ empty after the move, so a second
  // Finish writes nothing.
  write_(HideSecrets(std::move(held_), secrets_));
  held_.clear();
}

}  // namespace corvane::exec
