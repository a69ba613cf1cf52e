/*
 * Turns the Docker client configuration into the engine's registry-authentication header value.
 * readConfig parses the configuration text and uses the host's base64 "auths" entry when there is
 * one; otherwise it falls back to a named credential helper, which AskCredentialHelper runs
 * through /bin/sh. Both paths end in EncodeAuthConfig. Each text that carries credentials is
 * passed to olog::RememberSecret as soon as it exists. ConfigFilePath only finds the file; reading
 * it is left to callers.
 */
#include "docker/docker_creds.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "exec/spawn.hpp"
#include "exec/user.hpp"
#include "util/strings.hpp"

namespace corvane::docker {
namespace {

constexpr std::chrono::seconds kHelperTimeout{60};

// Standard padded base64 through OpenSSL. The buffer is sized for whole 4-character groups, e.g. 5
// bytes give 4*((5+2)/3) = 8 characters, and is then cut to the count EVP_EncodeBlock reports.
std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Accepts base64 with or without padding. Missing "=" are appended so that EVP_DecodeBlock sees
// whole groups, e.g. 3 characters become 4 and decode into a 3-byte buffer.
Result<std::string> Unbase64(std::string_view text) {
  std::string in(text);
  while (in.size() % 4 != 0) in.push_back('=');
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as output bytes, so up to two trailing "=" are taken off. In
  // the 4-character group above this gives 3 - 1 = 2 bytes.
  size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Letters, digits, "-", "_" and "." only, and never "." or "..". The name therefore holds no "/",
// and the shell looks the program up by name on the search path.
bool PlainProgramName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return name != "." && name != "..";
}

// The text value of j[key] when j is an object holding a text there, else empty.
std::string TextAt(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string EncodeAuthConfig(std::string_view user, std::string_view password) {
  nlohmann::json j = nlohmann::json::object();
  j["username"] = std::string(user);
  j["password"] = std::string(password);
  // Bytes that are not UTF-8 become U+FFFD instead of making the writer throw.
  std::string b = Base64(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

Result<std::string> ConfigFilePath() {
  const char* dc = std::getenv("DOCKER_CONFIG");
  if (dc != nullptr && dc[0] != '\0') return std::string(dc) + "/.docker/config.json";
  auto entry = exec::EffectiveUserEntry();
  if (!entry) return Fail(fmt::format("user: unknown userid {}", ::geteuid()));
  return entry->home + "/.docker/config.json";
}

Result<HelperCreds> AskCredentialHelper(std::string_view name, std::string_view host) {
  if (!PlainProgramName(name)) return Fail("invalid credential helper name " + utils::Quote(name));
  std::string program = "docker-credential-" + std::string(name);
  // The helper reads the registry host from its standard input.
  exec::SpawnRequest req{"/bin/sh", {"-c", "printf '%s' \"$1\" | \"$0\" get", program, std::string(host)},
                         kHelperTimeout};
  std::string out;
  // The host reaches the helper as the shell's $1 and the program name as $0, so neither is
  // spliced into the script text. printf '%s' adds no line end. Standard output is collected whole
  // and standard error is dropped.
  exec::SpawnOutcome outcome =
      exec::execCommandCtx()(req, [&](std::string_view c) { out.append(c); }, [](std::string_view) {});
  if (auto failure = outcome.failure()) {
    return Fail(fmt::format("error getting credentials from {}: {}", program, failure->text()));
  }
  try {
    auto j = nlohmann::json::parse(out);
    // A missing or non-text Username becomes empty and is accepted; only an empty Secret counts as
    // no credentials.
    std::string user = TextAt(j, "Username");
    std::string secret = TextAt(j, "Secret");
    if (secret.empty()) return Fail(fmt::format("error getting credentials from {}: no credentials", program));
    olog::RememberSecret(secret);
    return HelperCreds{user, secret};
  } catch (const nlohmann::json::exception&) {
    return Fail(fmt::format("error getting credentials from {}: unreadable answer", program));
  }
}

Status readConfig(std::string_view content, std::string_view host, std::string& regsAuth) {
  nlohmann::json cfg;
  try {
    cfg = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    olog::Log(e.what());
    return Fail(e.what());
  }
  if (!cfg.is_object()) {
    olog::Log("docker client configuration is not a JSON object");
    return Fail("docker client configuration is not a JSON object");
  }
  std::string auth;
  auto auths = cfg.find("auths");
  if (auths != cfg.end() && auths->is_object()) {
    // A key matches when it contains host, so a scheme or path around the host still matches. Keys
    // are visited in the object's key order, and an entry without a usable "auth" text does not
    // end the search.
    for (const auto& [key, entry] : auths->items()) {
      if (key.find(host) == std::string::npos) continue;
      auth = TextAt(entry, "auth");
      if (!auth.empty()) break;
    }
  }
  // The credentials, and every text made from them, are known from here on: nothing written shows them.
  if (!auth.empty()) {
    olog::RememberSecret(auth);
    regsAuth = auth;
    auto decoded = Unbase64(auth);
    if (!decoded) {
      olog::Log(decoded.error().text());
      return Fail(decoded.error());
    }
    // Split at the first ":", so the password may itself contain ":".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) {
      olog::Log(fmt::format("the credentials for {} are not of the form user:password", host));
      return Fail(fmt::format("the credentials for {} are not of the form user:password", host));
    }
    olog::RememberSecret(decoded->substr(colon + 1));
    regsAuth = EncodeAuthConfig(decoded->substr(0, colon), decoded->substr(colon + 1));
    olog::RememberSecret(regsAuth);
    return Ok();
  }
  std::string helper;
  auto helpers = cfg.find("credHelpers");
  // Unlike "auths", "credHelpers" is looked up by the exact host; "credsStore" serves any host.
  if (helpers != cfg.end() && helpers->is_object()) helper = TextAt(*helpers, std::string(host).c_str());
  if (helper.empty()) helper = TextAt(cfg, "credsStore");
  // No entry and no helper is not an error, and regsAuth keeps its earlier value.
  if (helper.empty()) return Ok();
  auto creds = AskCredentialHelper(helper, host);
  if (!creds) {
    olog::Log(creds.error().text());
    return Fail(creds.error());
  }
  regsAuth = EncodeAuthConfig(creds->user, creds->secret);
  olog::RememberSecret(regsAuth);
  return Ok();
}

}  // namespace corvane::docker
