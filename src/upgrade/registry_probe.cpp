/*
 * Answers whether a registry holds an image tag with manifest HEAD requests. RegistryProbe splits
 * its location once; each HasManifest call fixes the scheme on first contact and sends the last
 * working Authorization header. On a 401 it reads the Docker client credentials (cached by
 * Credentials) and either builds a basic header or fetches a bearer token, using the challenge
 * parsed by ParseBearerChallenge, before asking once more.
 */
#include "upgrade/registry_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "docker/docker_creds.hpp"
#include "http/http.hpp"
#include "kube/kubeconfig.hpp"
#include "console/log.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::upgrade {
namespace {

// What the engine accepts for a tag: schema 2 manifests and manifest lists, OCI manifests and indexes.
constexpr const char* kAcceptHeader =
    "Accept: application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json";

// Strips every leading and trailing c, not just one: Trim("//a/b//", '/') gives "a/b".
std::string Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// "user:password" from the engine's authentication header value (URL-safe base64 of a JSON object).
Result<std::string> UserPassword(std::string encoded) {
  // The engine's value uses the URL-safe alphabet, so '-' and '_' are mapped back to '+' and '/'
  // before the standard base64 decode.
  for (char& c : encoded) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  TRY_ASSIGN(std::string text, kube::DecodeBase64(encoded));
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    return j.value("username", "") + ":" + j.value("password", "");
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("unreadable registry credentials: {}", e.what()));
  }
}

bool IsHttpsUrl(std::string_view url) {
  std::string scheme(url.substr(0, std::min<std::size_t>(8, url.size())));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<BearerChallenge> ParseBearerChallenge(std::string_view header) {
  const std::string text = utils::TrimSpace(header);
  // The scheme must be "bearer " with its space, matched case-insensitively; a Basic challenge or
  // any other gives nullopt.
  std::string scheme = text.substr(0, std::min<std::size_t>(7, text.size()));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return std::nullopt;
  BearerChallenge c;
  std::size_t at = 7;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    const std::size_t eq = text.find('=', at);
    if (eq == std::string::npos) break;
    const std::string key = utils::TrimSpace(text.substr(at, eq - at));
    std::string value;
    at = eq + 1;
    // A quoted value runs to the next quote and may hold commas; a quote that never closes rejects
    // the whole header.
    if (at < text.size() && text[at] == '"') {
      const std::size_t close = text.find('"', at + 1);
      if (close == std::string::npos) return std::nullopt;
      value = text.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      const std::size_t comma = text.find(',', at);
      value = utils::TrimSpace(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? text.size() : comma;
    }
    if (key == "realm") c.realm = value;
    if (key == "service") c.service = value;
    if (key == "scope") c.scope = value;
  }
  if (c.realm.empty()) return std::nullopt;
  return c;
}

// "reg:5000/lib/" gives host reg:5000 and path lib; a location without a slash is all host and has
// an empty path.
RegistryProbe::RegistryProbe(std::string location) {
  const std::string trimmed = Trim(location, '/');
  const std::size_t slash = trimmed.find('/');
  host_ = trimmed.substr(0, slash);
  path_ = slash == std::string::npos ? std::string() : Trim(trimmed.substr(slash + 1), '/');
}

Result<std::string> RegistryProbe::Credentials() {
  // Once read, the answer is kept, including the empty one for no credentials; a failed read is
  // not kept and is tried again on the next call.
  if (creds_) return *creds_;
  TRY_ASSIGN(const std::string file, docker::ConfigFilePath());
  std::string regs_auth;
  if (IsFile(file)) {
    TRY_STATUS(docker::readConfig(utils::ReadWholeFile(file).value_or(""), host_, regs_auth));
  }
  if (regs_auth.empty()) {
    creds_ = std::string();
  } else {
    TRY_ASSIGN(std::string up, UserPassword(regs_auth));
    creds_ = std::move(up);
  }
  return *creds_;
}

Result<bool> RegistryProbe::HasManifest(std::string_view image) {
  // The last colon splits name and tag: "kube-proxy:v1.13.1" gives kube-proxy and v1.13.1, and
  // without a colon the tag is latest. The location's path is prefixed, so with path lib the
  // repository is lib/kube-proxy.
  const std::size_t colon = image.rfind(':');
  const std::string name(image.substr(0, colon));
  const std::string tag(colon == std::string_view::npos ? std::string_view("latest") : image.substr(colon + 1));
  const std::string repository = path_.empty() ? name : path_ + "/" + name;

  http::TlsMaterial tls;
  const std::string ca = fmt::format("{}{}/ca.crt", paths::kDockerCertsDir, host_);
  if (IsFile(ca)) tls.ca_file = ca;

  auto head = [&](const std::string& scheme, const std::string& authorization)
      -> std::expected<http::Response, http::TransferFailure> {
    http::Request req{.method = "HEAD",
                      .url = fmt::format("{}://{}/v2/{}/manifests/{}", scheme, host_, repository, tag),
                      .headers = {kAcceptHeader},
                      .tls = tls,
                      .timeout_seconds = kRegistryProbeSeconds};
    if (!authorization.empty()) req.headers.push_back("Authorization: " + authorization);
    return http::Perform(req);
  };

  std::expected<http::Response, http::TransferFailure> answer;
  // The first HEAD that gets any HTTP answer fixes the scheme for the probe. Only a transfer
  // failure over HTTPS leads to HTTP, and if both fail scheme_ stays unset, so the next image
  // tries HTTPS again.
  if (scheme_) {
    answer = head(*scheme_, authorization_);
  } else {
    answer = head("https", authorization_);
    if (answer) {
      scheme_ = "https";
    } else {
      olog::Log(fmt::format("registry {} gave no HTTPS answer ({}), asking over HTTP", host_, answer.error().detail));
      answer = head("http", authorization_);
      if (answer) scheme_ = "http";
    }
  }
  if (!answer) return Fail(fmt::format("registry {} did not answer: {}", host_, answer.error().detail));

  // A 401 starts one round of authentication and a single repeated HEAD; images after a successful
  // round reach it only when the stored header is refused.
  if (answer->status == 401) {
    TRY_ASSIGN(const std::string creds, Credentials());
    // Credentials, and a token they bought, travel over HTTPS only: a registry asked over plain HTTP, or
    // a token service named by an http:// realm, is asked without them, and fails if it insists.
    const bool in_clear = *scheme_ != "https";
    auto clear_refusal = [&](std::string_view url) {
      return Fail(fmt::format("registry {} wants credentials over plain HTTP ({}); they are not sent in the clear",
                              host_, url));
    };
    bool withheld = false;
    const std::string challenge = answer->Header("www-authenticate");
    std::string authorization;
    if (auto bearer = ParseBearerChallenge(challenge)) {
      std::string url = bearer->realm + (bearer->realm.find('?') == std::string::npos ? "?" : "&") +
                        "scope=" + http::QueryEscape(fmt::format("repository:{}:pull", repository));
      if (!bearer->service.empty()) url += "&service=" + http::QueryEscape(bearer->service);
      http::Request req{.url = url, .tls = tls, .timeout_seconds = kRegistryProbeSeconds};
      // withheld records that credentials existed but were not sent, so a later 401 is reported as
      // a refusal to send them in the clear rather than as a plain status error.
      if (!creds.empty() && !in_clear && IsHttpsUrl(bearer->realm)) {
        req.headers.push_back("Authorization: Basic " + kube::EncodeBase64(creds));
      } else {
        withheld = !creds.empty();
      }
      auto token = http::Perform(req);
      if (!token) return Fail(fmt::format("registry {} did not answer: {}", host_, token.error().detail));
      if (token->status == 401 && withheld) {
        return clear_refusal(in_clear ? fmt::format("{}://{}", *scheme_, host_) : bearer->realm);
      }
      if (token->status / 100 != 2) {
        return Fail(fmt::format("registry {} answered {} for {}", host_, token->status, bearer->realm));
      }
      try {
        const nlohmann::json j = nlohmann::json::parse(token->body);
        std::string value = j.value("token", "");
        if (value.empty()) value = j.value("access_token", "");
        authorization = "Bearer " + value;
      } catch (const nlohmann::json::exception& e) {
        return Fail(fmt::format("registry {} gave an unreadable token: {}", host_, e.what()));
      }
    } else {
      if (creds.empty()) {
        return Fail(fmt::format("registry {} wants credentials and the Docker client configuration has none for it",
                                host_));
      }
      if (in_clear) return clear_refusal(fmt::format("{}://{}", *scheme_, host_));
      authorization = "Basic " + kube::EncodeBase64(creds);
    }
    // Only a non-401 answer stores the new header for later images; a 401 here ends as the status
    // error below, or as the clear refusal when credentials were withheld.
    answer = head(*scheme_, authorization);
    if (!answer) return Fail(fmt::format("registry {} did not answer: {}", host_, answer.error().detail));
    if (answer->status == 401 && withheld) return clear_refusal(fmt::format("{}://{}", *scheme_, host_));
    if (answer->status != 401) authorization_ = authorization;
  }
  // 2xx means the manifest exists and 404 that it does not; any other status, including a 401 that
  // outlived authentication, is an error.
  if (answer->status / 100 == 2) return true;
  if (answer->status == 404) return false;
  return Fail(fmt::format("registry {} answered {} for {}://{}/v2/{}/manifests/{}", host_, answer->status, *scheme_,
                          host_, repository, tag));
}

}  // namespace corvane::upgrade
