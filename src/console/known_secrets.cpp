/*
 * Keeps a mutex-guarded, process-wide list of secrets, sorted longest first, and rewrites text so
 * none of them show. RememberSecret adds to the list. HideKnownSecrets merges the list with
 * per-call extras and passes them to HideSecretsIn, which replaces each occurrence.
 * ScopedKnownSecrets moves the list out and puts it back.
 */
#include "console/known_secrets.hpp"

#include <algorithm>
#include <mutex>

namespace corvane::olog {
namespace {

std::mutex g_mu;
std::vector<std::string> g_known;  // longest first

bool LowerAlnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// What a secret is shown as: a bootstrap token by its ID, anything else not at all.
std::string Replacement(std::string_view secret) {
  constexpr size_t kIdLength = 6, kSecretLength = 16;
  // A 23-character value made of six lowercase letters or digits, a dot and sixteen more is shown
  // by its first six; an uppercase letter or any other length gives "<hidden>".
  if (secret.size() == kIdLength + 1 + kSecretLength && secret[kIdLength] == '.' &&
      LowerAlnum(secret.substr(0, kIdLength)) && LowerAlnum(secret.substr(kIdLength + 1))) {
    return std::string(secret.substr(0, kIdLength));
  }
  return "<hidden>";
}

void ReplaceEvery(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted replacement, so text produced by a replacement is never
  // searched again.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

void LongestFirst(std::vector<std::string>& secrets) {
  // stable_sort keeps secrets of equal length in the order they were added.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

void RememberSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(g_mu);
  if (std::find(g_known.begin(), g_known.end(), secret) != g_known.end()) return;
  g_known.emplace_back(secret);
  LongestFirst(g_known);
}

std::vector<std::string> KnownSecrets() {
  std::lock_guard lock(g_mu);
  return g_known;
}

std::string HideSecretsIn(std::string text, std::vector<std::string> secrets) {
  LongestFirst(secrets);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) ReplaceEvery(text, secret, Replacement(secret));
  }
  return text;
}

std::string HideKnownSecrets(std::string text, const std::vector<std::string>& more) {
  std::vector<std::string> secrets = KnownSecrets();
  if (secrets.empty() && more.empty()) return text;
  secrets.insert(secrets.end(), more.begin(), more.end());
  return HideSecretsIn(std::move(text), std::move(secrets));
}

ScopedKnownSecrets::ScopedKnownSecrets() {
  std::lock_guard lock(g_mu);
  saved_ = std::move(g_known);
  g_known.clear();
}

ScopedKnownSecrets::~ScopedKnownSecrets() {
  std::lock_guard lock(g_mu);
  g_known = std::move(saved_);
}

}  // namespace corvane::olog
