// Registry credentials from the Docker client configuration: the "auths" entry of a registry host, or
// the credential helper the configuration names for it, turned into the engine's authentication header.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::docker {

// The engine's registry-authentication header value: the URL-safe base64 (with padding) of the JSON
// object {"username":user,"password":password}; bytes that are not UTF-8 are written as U+FFFD. Never
// fails.
std::string EncodeAuthConfig(std::string_view user, std::string_view password);

// The credentials file: base + "/.docker/config.json", base being DOCKER_CONFIG when set and not empty,
// else the current user's home directory from the user database. Fails when the user is unknown.
Result<std::string> ConfigFilePath();

// Looks up the registry host in the configuration text and sets regsAuth:
// - a member of "auths" whose key contains host (any one when several do) with an "auth" text: its
//   standard base64 value is decoded and split at the first ":" into user and password, and regsAuth
//   becomes EncodeAuthConfig of them;
// - otherwise, when "credHelpers" names a helper for host, or "credsStore" names one, that helper
//   ("docker-credential-NAME get", the host on its standard input) gives Username and Secret;
// - otherwise regsAuth is left as it was.
// Fails (logged) for text that is not a JSON object, an "auth" that does not decode (regsAuth then holds
// the raw text) or has no ":", a helper name that is not a plain program name, and a helper that fails
// or answers something other than its JSON credential record. Secrets never reach the log: the "auth"
// text, the password and regsAuth become known to the process (console/known_secrets.hpp).
Status readConfig(std::string_view content, std::string_view host, std::string& regsAuth);

// Asks the credential helper NAME for the host. Returns user and secret (known to the process from then
// on), or the failure (without any of the helper's output).
struct HelperCreds {
  std::string user;
  std::string secret;
};
Result<HelperCreds> AskCredentialHelper(std::string_view name, std::string_view host);

}  // namespace corvane::docker
