// Secrets that travel as command arguments (kubeadm's bootstrap tokens and certificate keys). The
// runners show, log and return a command's arguments and output only with these hidden.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::exec {

// The values of secret-bearing options among args: "--token", "--discovery-token",
// "--tls-bootstrap-token" and "--certificate-key", given as "--flag value" or "--flag=value".
std::vector<std::string> SecretsIn(const std::vector<std::string>& args);

// The same secrets in a shell command line (a remote command): its words are split at white space and
// stripped of enclosing quotes before they are looked at.
std::vector<std::string> SecretsInCommandLine(std::string_view line);

// text with every occurrence of each secret replaced: a bootstrap token ("id.secret") by its id, which
// identifies it without granting anything, any other secret by "<hidden>".
std::string HideSecrets(std::string text, const std::vector<std::string>& secrets);
std::vector<std::string> HideSecrets(std::vector<std::string> lines, const std::vector<std::string>& secrets);

}  // namespace corvane::exec
