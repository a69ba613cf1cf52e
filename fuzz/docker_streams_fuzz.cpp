// libFuzzer target for what the Docker engine and the client configuration hand us. The first byte
// picks the reader, the rest is its input:
//   0: a push or pull progress stream, in chunks as the engine sends them, each line decoded into one
//      reused record as the registry migration does;
//   1: an image load answer, each line decoded;
//   2: the client configuration ("config.json"): the registry host is the first line, the rest the
//      file; a credential helper it names answers with the last line.
// Nothing may crash, and a header value made from credentials is URL-safe base64.
#include <stdint.h>

#include <string>

#include "docker/docker.hpp"
#include "docker/docker_creds.hpp"
#include "docker/docker_http.hpp"
#include "console/known_secrets.hpp"
#include "fuzz_support.hpp"
#include "harness/fakes/fake_spawn.hpp"

using namespace corvane;

namespace {

void Stream(std::string_view body, bool load) {
  docker::HTTPResp rec;
  docker::LineSplitter lines([&](std::string_view line) {
    if (load) {
      (void)docker::DecodeLoadResp(line);
    } else {
      (void)docker::DecodeHTTPResp(line, rec);
    }
  });
  // Chunks of odd sizes, as a network would cut them.
  for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 % 61 + 1) {
    lines.Feed(body.substr(at, n));
  }
  lines.Finish();
}

void ClientConfig(std::string_view input) {
  const std::size_t nl = input.find('\n');
  const std::string host(input.substr(0, nl));
  const std::string_view content = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  const std::size_t last = content.rfind('\n');
  const std::string answer(last == std::string_view::npos ? std::string_view() : content.substr(last + 1));
  olog::ScopedKnownSecrets known;  // each input's credentials are forgotten with it
  testing::FakeSpawn spawn;
  spawn.On("docker-credential-", testing::FakeAnswer{.out = answer});
  std::string auth;
  if (docker::readConfig(content, host, auth) && !auth.empty()) {
    for (char c : auth) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=';
      if (!ok) fuzz::Broken("the authentication header is not URL-safe base64: " + auth);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Stream(input, false);
      break;
    case 1:
      Stream(input, true);
      break;
    default:
      ClientConfig(input);
  }
  return 0;
}
