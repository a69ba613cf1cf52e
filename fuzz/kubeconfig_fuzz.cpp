// libFuzzer target for kubeconfig files: every input is parsed with a scratch directory as the base of
// relative file names. Nothing may crash, and an error never carries the credentials it was given.
#include <stdint.h>

#include <string>

#include "clients/kubeconfig.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string base = fuzz::Scratch("corvane-kubeconfig-fuzz").string();
  auto cfg = kube::ParseKubeConfig(text, base);
  if (!cfg) {
    // A token or key given inline never appears in the error. Only values that look like one
    // (base64 or token characters), found once in the input (the same text elsewhere, a user name
    // say, may be quoted) and long enough not to match by chance count.
    for (const char* key : {"token: ", "client-key-data: "}) {
      std::size_t at = text.find(key);
      if (at == std::string::npos) continue;
      std::size_t start = at + std::string(key).size();
      std::string value = text.substr(start, text.find('\n', start) - start);
      const bool once = text.find(value) == text.rfind(value);
      const bool secret_like = value.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=._-") == std::string::npos;
      if (value.size() >= 16 && once && secret_like && cfg.error().text().find(value) != std::string::npos) {
        fuzz::Broken("the error shows a credential: " + cfg.error().text());
      }
    }
    return 0;
  }
  if (cfg->server.empty()) fuzz::Broken("a parsed kubeconfig without a server");
  (void)kube::ServerHostPort(cfg->server);
  return 0;
}
