// libFuzzer target for kubeconfig files: every input is parsed with a scratch directory as the base of
// relative file names. Nothing may crash, and an error never carries the credentials it was given.
#include <stdint.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "kube/kubeconfig.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

namespace {

// The tokens and keys the input gives inline: the scalars at users[].user.token and
// users[].user.client-key-data as YAML reads them (a "token:" inside some other quoted value is
// no credential). Only values that look like one (base64 or token characters), found once in the
// input (the same text elsewhere, a user name say, may be quoted) and long enough not to match by
// chance count.
std::vector<std::string> InlineCredentials(const std::string& text) {
  std::vector<std::string> found;
  try {
    const YAML::Node users = YAML::Load(text)["users"];
    if (!users || !users.IsSequence()) return found;
    for (const YAML::Node& entry : users) {
      const YAML::Node user = entry.IsMap() ? entry["user"] : YAML::Node();
      if (!user || !user.IsMap()) continue;
      for (const char* key : {"token", "client-key-data"}) {
        if (!user[key] || !user[key].IsScalar()) continue;
        const std::string value = user[key].Scalar();
        const bool once = text.find(value) == text.rfind(value);
        const bool secret_like = value.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=._-") == std::string::npos;
        if (value.size() >= 16 && once && secret_like) found.push_back(value);
      }
    }
  } catch (const YAML::Exception&) {
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string base = fuzz::Scratch("corvane-kubeconfig-fuzz").string();
  auto cfg = kube::ParseKubeConfig(text, base);
  if (!cfg) {
    for (const std::string& value : InlineCredentials(text)) {
      if (cfg.error().text().find(value) != std::string::npos) {
        fuzz::Broken("the error shows a credential: " + cfg.error().text());
      }
    }
    return 0;
  }
  if (cfg->server.empty()) fuzz::Broken("a parsed kubeconfig without a server");
  (void)kube::ServerHostPort(cfg->server);
  return 0;
}
