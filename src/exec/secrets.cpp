#include "exec/secrets.hpp"

#include <array>
#include <string_view>

#include "util/strings.hpp"

namespace corvane::exec {

std::vector<std::string> SecretsIn(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 4> kFlags = {"--token", "--discovery-token", "--tls-bootstrap-token",
                                                             "--certificate-key"};
  std::vector<std::string> secrets;
  for (size_t i = 0; i < args.size(); ++i) {
    for (std::string_view flag : kFlags) {
      std::string_view arg = args[i];
      if (arg == flag && i + 1 < args.size() && !args[i + 1].empty()) secrets.push_back(args[i + 1]);
      if (arg.size() > flag.size() + 1 && arg.starts_with(flag) && arg[flag.size()] == '=') {
        secrets.emplace_back(arg.substr(flag.size() + 1));
      }
    }
  }
  return secrets;
}

std::string HideSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    const size_t dot = secret.find('.');
    text = utils::ReplaceAll(text, secret, dot == std::string::npos || dot == 0 ? "<hidden>" : secret.substr(0, dot));
  }
  return text;
}

std::vector<std::string> HideSecrets(std::vector<std::string> lines, const std::vector<std::string>& secrets) {
  for (std::string& line : lines) line = HideSecrets(std::move(line), secrets);
  return lines;
}

}  // namespace corvane::exec
