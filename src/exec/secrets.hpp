// Secrets that travel as command arguments (kubeadm's bootstrap tokens and certificate keys). The
// runners return a command's output, and show and log its arguments and output, only with these hidden;
// what they show and log also hides every secret the process knows (console/known_secrets.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exec/spawn.hpp"

namespace corvane::exec {

// The values of secret-bearing options among args: "--token", "--discovery-token",
// "--tls-bootstrap-token" and "--certificate-key", given as "--flag value" or "--flag=value".
std::vector<std::string> SecretsIn(const std::vector<std::string>& args);

// The same secrets in a shell command line (a remote command): its words are split at white space and
// stripped of enclosing quotes before they are looked at.
std::vector<std::string> SecretsInCommandLine(std::string_view line);

// text with every occurrence of each secret replaced: a bootstrap token ("[a-z0-9]{6}.[a-z0-9]{16}") by
// its ID, which identifies it without granting anything, any other secret by "<hidden>"
// (olog::HideSecretsIn).
std::string HideSecrets(std::string text, const std::vector<std::string>& secrets);
std::vector<std::string> HideSecrets(std::vector<std::string> lines, const std::vector<std::string>& secrets);

// Passes a command's output on to write as it arrives, with the secrets hidden. A secret is hidden only
// once all of it has arrived, so with secrets the text after the last line end (line feed or carriage
// return) is held back until its line ends or Finish is called; a secret that itself holds a line end
// holds everything back until Finish. Without secrets every chunk goes on as it comes.
class HidingEcho {
 public:
  HidingEcho(std::vector<std::string> secrets, OutputSink write);
  // Takes the next chunk of output.
  void operator()(std::string_view chunk);
  // Writes what is held back (the command has ended).
  void Finish();

 private:
  std::vector<std::string> secrets_;
  OutputSink write_;
  bool whole_ = false;  // a secret holds a line end: nothing goes on before Finish
  std::string held_;
};

}  // namespace corvane::exec
