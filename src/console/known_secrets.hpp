// The secrets this process knows (bootstrap tokens, certificate keys, registry passwords), kept so that
// nothing it writes shows them: every log entry is written with them hidden (log.hpp), and the runners
// hide them in what they show on the console of a command's run. A flow remembers a secret as soon as it
// reads or makes one; a runner remembers those it finds in a command's arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::olog {

// Adds secret to the known secrets. An empty value, or one already known, changes nothing. Safe to call
// from any thread.
void RememberSecret(std::string_view secret);

// The known secrets, longest first. Safe to call from any thread.
std::vector<std::string> KnownSecrets();

// text with every occurrence of each secret replaced, the longest secrets first (so that a secret inside
// another goes with it): a bootstrap token ("[a-z0-9]{6}.[a-z0-9]{16}") by its ID, which identifies it
// without granting anything, any other secret by "<hidden>". Empty secrets are skipped.
std::string HideSecretsIn(std::string text, std::vector<std::string> secrets);

// HideSecretsIn with the known secrets and those in `more`.
std::string HideKnownSecrets(std::string text, const std::vector<std::string>& more = {});

// For the object's lifetime the process knows no secrets but those remembered meanwhile; the ones known
// before are known again after it (tests).
class ScopedKnownSecrets {
 public:
  ScopedKnownSecrets();
  ~ScopedKnownSecrets();
  ScopedKnownSecrets(const ScopedKnownSecrets&) = delete;
  ScopedKnownSecrets& operator=(const ScopedKnownSecrets&) = delete;

 private:
  std::vector<std::string> saved_;
};

}  // namespace corvane::olog
