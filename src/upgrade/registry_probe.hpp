// Whether a registry holds an image, asked of its HTTP API (a manifest HEAD request): nothing is pulled
// and the local Docker engine is not involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::upgrade {

// Every request to the registry is limited to this.
inline constexpr long kRegistryProbeSeconds = 30;

// Asks one registry location ("host[:port][/path]") about images behind it. HTTPS is tried first, with
// the system's trust store and the Docker client's CA for the host ("/etc/docker/certs.d/<host>/ca.crt")
// when there is one; a registry that gives no HTTPS answer is asked over plain HTTP from then on, as the
// engine does for a registry it is told is insecure. A registry that asks for credentials (401) gets
// those of the Docker client configuration for its host (docker_creds.hpp): HTTP basic, or a bearer token
// from the realm the registry names. Credentials go over HTTPS only: a registry asked over plain HTTP, or
// an http:// realm, is asked without them. One probe keeps the scheme and the credentials between images.
class RegistryProbe {
 public:
  explicit RegistryProbe(std::string location);

  // Whether the manifest of image ("name:tag") is there: true for a 2xx answer, false for 404. Fails
  // with "registry <host> did not answer: <why>", "registry <host> answered <status> for <url>",
  // "registry <host> wants credentials and the Docker client configuration has none for it",
  // "registry <host> wants credentials over plain HTTP (<url>); they are not sent in the clear", or the
  // configuration's error.
  Result<bool> HasManifest(std::string_view image);

 private:
  Result<std::string> Credentials();  // "user:password", or "" when there are none

  std::string host_;
  std::string path_;  // the location after the host, without slashes at either end
  std::optional<std::string> scheme_;
  std::optional<std::string> creds_;
  std::string authorization_;  // the header value that worked last, kept for the next image
};

// The parameters of a "Bearer" challenge (realm, service, scope); empty values for those it lacks.
struct BearerChallenge {
  std::string realm;
  std::string service;
  std::string scope;
};
// Parses a WWW-Authenticate value; nullopt when it is not a Bearer challenge with a realm.
std::optional<BearerChallenge> ParseBearerChallenge(std::string_view header);

}  // namespace corvane::upgrade
