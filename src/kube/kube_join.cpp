// Bootstrap tokens and the "kubeadm join" command lines built from them.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "http/http.hpp"
#include "kube/kube_api.hpp"
#include "kube/kube_json.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "util/debug.hpp"
#include "util/retry.hpp"
#include "util/strings.hpp"

namespace corvane::kube {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Parses an RFC 3339 time ("2026-12-15T06:50:18Z", "...T06:50:18.5+01:00").
Result<TimePoint> ParseRFC3339(const std::string& text) {
  // The pattern captures the date, the time, and either a Z or a signed hh:mm offset. Fractional
  // seconds are matched but dropped, so "06:50:18.5Z" reads as 06:50:18. The pattern does not
  // range-check any field.
  static const RE2 kPattern(R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int year, month, day, hour, minute, second;
  std::string z, sign, off_h, off_m;  // optional groups: empty when the time is in UTC
  if (!RE2::FullMatch(text, kPattern, &year, &month, &day, &hour, &minute, &second, &z, &sign, &off_h, &off_m)) {
    return Fail(fmt::format("parsing time {}: not an RFC 3339 time", utils::Quote(text)));
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the broken-down fields as UTC, so this is the wall-clock time as written, in
  // seconds since the epoch, before any offset is applied.
  long long secs = static_cast<long long>(timegm(&tm));
  long long offset = 0;
  // The offset is subtracted because a positive offset means local time is ahead of UTC. For
  // example, "06:50:18+01:00" becomes 05:50:18 UTC, and "-02:30" adds 9000 s. With "Z" the sign
  // stays empty and nothing is subtracted.
  if (!sign.empty()) offset = (std::stoll(off_h) * 3600 + std::stoll(off_m) * 60) * (sign == "-" ? -1 : 1);
  return TimePoint(std::chrono::seconds(secs - offset));
}

// Used only for the debug log line. gmtime_r is the reentrant form of gmtime, and the output is
// always labelled UTC because the conversion is done in UTC.
std::string FormatTime(const std::optional<TimePoint>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// A data entry of a secret (base64 in the API), or "" when absent or undecodable.
std::string SecretData(const nlohmann::json& secret, const std::string& key) {
  // A missing entry and one that fails to decode both come back as "", so callers cannot tell an
  // absent entry from a malformed one.
  const std::string encoded = JsonText(secret, {"data", key.c_str()});
  auto decoded = DecodeBase64(encoded);
  return decoded ? *decoded : "";
}

}  // namespace

// The checks run in this order: token-id present, secret name equal to "bootstrap-token-" plus
// that ID, token-secret present, then the combined shape. The optional fields are read only after
// all of these pass.
Result<BootstrapToken> BootstrapTokenFromSecret(const nlohmann::json& secret) {
  BootstrapToken t;
  const std::string name = JsonText(secret, {"metadata", "name"});
  t.ID = SecretData(secret, "token-id");
  if (t.ID.empty()) return Fail(fmt::format("bootstrap token secret has no token-id data: {}", name));
  if (name != "bootstrap-token-" + t.ID) {
    return Fail(fmt::format("bootstrap token name is not of the form 'bootstrap-token-(token-id)'. Actual: {}. "
                            "Expected: bootstrap-token-{}",
                            utils::Quote(name), t.ID));
  }
  t.Secret = SecretData(secret, "token-secret");
  if (t.Secret.empty()) return Fail(fmt::format("bootstrap token secret has no token-secret data: {}", name));
  static const RE2 kToken(R"([a-z0-9]{6}\.[a-z0-9]{16})");
  // Matching the joined "id.secret" checks both parts at once: an ID of exactly 6 and a secret of
  // exactly 16 characters from [a-z0-9].
  if (!RE2::FullMatch(t.ID + "." + t.Secret, kToken)) {
    // The error names the secret object only: the token itself is a credential.
    return Fail(fmt::format("bootstrap token of secret {} is not of the form [a-z0-9]{{6}}.[a-z0-9]{{16}}", name));
  }
  t.Description = SecretData(secret, "description");
  // An absent or undecodable expiration leaves Expires empty, and getBootstrapTokens then keeps
  // the token regardless of time. An expiration that is present but unparsable fails the whole
  // token.
  if (std::string expiration = SecretData(secret, "expiration"); !expiration.empty()) {
    auto when = ParseRFC3339(expiration);
    if (!when) return Fail(fmt::format("can't parse expiration time of bootstrap token {}: {}", name, when.error().text()));
    t.Expires = *when;
  }
  constexpr std::string_view kUsagePrefix = "usage-bootstrap-";
  // A data key "usage-bootstrap-X" adds X only when its decoded value is exactly "true". For
  // example, usage-bootstrap-signing decoding to "true" adds "signing", while "false" or any other
  // text is skipped.
  if (const nlohmann::json& data = JsonAt(secret, {"data"}); data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      if (!key.starts_with(kUsagePrefix) || SecretData(secret, key) != "true") continue;
      t.Usages.push_back(key.substr(kUsagePrefix.size()));
    }
  }
  // Sorting gives Usages a fixed order whatever order the JSON object's keys come in.
  std::sort(t.Usages.begin(), t.Usages.end());
  // Groups are comma-separated. Each piece is trimmed and empty pieces are dropped, so "a, b,,c"
  // gives a, b and c.
  if (std::string groups = SecretData(secret, "auth-extra-groups"); !groups.empty()) {
    for (std::string g : utils::Split(groups, ",")) {
      g = utils::TrimSpace(g);
      if (!g.empty()) t.Groups.push_back(g);
    }
  }
  return t;
}

Result<std::vector<BootstrapToken>> KubeAPI::getBootstrapTokens(const std::vector<std::string>& usages) const {
  // The selector is query-escaped because it contains "=" and "/".
  const std::string selector = "type=bootstrap.kubernetes.io/token";
  TRY_ASSIGN(nlohmann::json list, Cli.Get(fmt::format("/api/v1/namespaces/{}/secrets?fieldSelector={}", kKubeSystem,
                                                      http::QueryEscape(selector))));
  std::vector<BootstrapToken> tokens;
  const nlohmann::json& items = JsonAt(list, {"items"});
  // A body without an items array yields an empty list, not a failure.
  if (!items.is_array()) return tokens;
  const TimePoint now = utils::Now();
  for (const nlohmann::json& secret : items) {
    // A malformed secret is skipped with a warning, so one bad token does not hide the usable
    // ones.
    auto token = BootstrapTokenFromSecret(secret);
    if (!token) {
      olog::Log(fmt::format("[ WARNING ] Failed to get bootstrap token from secret, continuing. Error: {}",
                            token.error().text()));
      continue;
    }
    // A credential: known from here on, so that nothing written shows more than its ID.
    olog::RememberSecret(token->ID + "." + token->Secret);
    if (utils::Debug()) {
      olog::Log(fmt::format("Bootstrap token. Token: {}. Usages: {}. Expires Time: {}. Time now: {}", token->ID,
                            utils::FormatList(token->Usages), FormatTime(token->Expires), FormatTime(now)));
    }
    // A token without an expiration always passes this test. One whose expiry equals now exactly
    // is also kept.
    if (token->Description != kOwnTokenDescription && token->Expires && *token->Expires < now) continue;
    // Extra usages are allowed. Asking for {authentication, signing} keeps a token with
    // {authentication, signing, x} but drops one with only {signing}.
    if (!utils::SliceContainsSlice(token->Usages, usages)) continue;
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

// Each certificate's DER-encoded SubjectPublicKeyInfo is hashed with SHA-256 and written as
// lowercase hex: 64 digits after "sha256:".
Result<std::vector<std::string>> CACertPins(std::string_view pem) {
  // The memory BIO reads the caller's buffer in place, so pem must stay alive while it is used.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return Fail("failed to read CA certificates");
  std::vector<std::string> pins;
  while (true) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    // A null read ends the loop both at the end of the text and at a malformed block, so
    // certificates after a bad block are never read.
    if (!cert) break;
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509_PUBKEY allocates the DER buffer itself. That buffer is
    // released with OPENSSL_free before the digest result is checked.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (len <= 0) return Fail("failed to encode the public key of a CA certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) return Fail("failed to hash the public key of a CA certificate");
    std::string pin = "sha256:";
    for (unsigned int i = 0; i < digest_len; ++i) pin += fmt::format("{:02x}", digest[i]);
    pins.push_back(std::move(pin));
  }
  ERR_clear_error();  // the read past the last certificate leaves an entry behind
  if (pins.empty()) return Fail("no CA certificate found in the kubeconfig's cluster");
  return pins;
}

Result<std::string> KubeAPI::getKubeadmWorkerJoinCmd() const {
  // Only tokens usable for both authentication and signing can serve a discovery-token join.
  TRY_ASSIGN(std::vector<BootstrapToken> tokens, getBootstrapTokens({"authentication", "signing"}));
  if (tokens.empty()) {
    return Fail(
        "No bootstrap tokens exist in cluster. Create a boostrap token with 'kubeadm token create' then retry");
  }
  TRY_ASSIGN(KubeConfig admin, LoadKubeConfig(paths::kAdminConf));
  TRY_ASSIGN(std::vector<std::string> pins, CACertPins(admin.ca_pem));
  // The first qualifying token in server order is used, and one pin flag is appended per CA
  // certificate found in the admin kubeconfig.
  std::string cmd = fmt::format("kubeadm join {} --token {}.{}", ServerHostPort(admin.server), tokens.front().ID,
                                tokens.front().Secret);
  for (const std::string& pin : pins) cmd += " --discovery-token-ca-cert-hash " + pin;
  return cmd;
}

Result<std::string> KubeAPI::GetKubeadmWorkerJoinCmd(int attempts) const {
  std::string cmd;
  // cmd is assigned only on a successful attempt, so a returned command always comes from a full,
  // successful build.
  Status st = utils::RetryOnError(attempts, std::chrono::seconds(10), [&]() -> Status {
    TRY_ASSIGN(cmd, getKubeadmWorkerJoinCmd());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return cmd;
}

Result<std::string> KubeAPI::GetKubeadmMasterJoinCmd() const {
  olog::Log("Creating master join cmd");
  // Six attempts 10 seconds apart give a freshly created token some time to appear.
  auto worker = GetKubeadmWorkerJoinCmd(6);
  if (!worker) {
    olog::Log("Failed to generate the master join cmd. Err: " + worker.error().text());
    return Fail(worker.error());
  }
  olog::Log("Master join cmd generated successfully.");
  return fmt::format("{} --experimental-control-plane --ignore-preflight-errors=all", *worker);
}

}  // namespace corvane::kube
