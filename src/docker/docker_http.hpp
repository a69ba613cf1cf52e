// The Docker engine transport: HTTP (the product's one HTTP client) to the engine address taken from the
// standard Docker environment, with the API version negotiated against the engine. Response bodies are
// handed over chunk by chunk as they arrive, so progress streams of any size never sit in memory whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::docker {

// Where the engine listens and how to talk to it.
struct Endpoint {
  std::string unix_socket;  // set for unix:// addresses
  std::string base_url;     // "http://localhost" for a socket, "http(s)://host:port" for tcp://
  bool tls = false;         // DOCKER_TLS_VERIFY set: https with the peer verified
  std::string ca_file, cert_file, key_file;  // from DOCKER_CERT_PATH (default ~/.docker)
  std::string api_version;  // DOCKER_API_VERSION, or empty to negotiate
};

// The newest API version this client speaks; older engines are talked to in their own version.
inline constexpr std::string_view kMaxApiVersion = "1.41";
inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

// Reads DOCKER_HOST (unix:// or tcp://; default unix:///var/run/docker.sock), DOCKER_TLS_VERIFY,
// DOCKER_CERT_PATH and DOCKER_API_VERSION. Fails for an address of another scheme or without a path/host.
Result<Endpoint> EndpointFromEnv();

// Splits a byte stream into lines as chunks arrive; each complete line (without its line end) goes to
// the handler, and Finish hands over a last line without a line end. Only one line is ever held.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}
  void Feed(std::string_view chunk);
  void Finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::string partial_;
};

// One engine call. The path starts with "/" and is sent under the negotiated version prefix.
struct Call {
  std::string method = "GET";
  std::string path;                  // "/images/json", "/images/create?fromImage=...", ...
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as is (POST with JSON)
  // When set, the request body is read from here instead (chunked upload); it returns the number of
  // bytes placed in the buffer, 0 at the end, or -1 for a read failure.
  std::function<long(char* buf, std::size_t len)> body_reader;
  // Receives the response body of a successful (2xx) answer chunk by chunk. When unset the body is
  // collected into Reply::body.
  std::function<void(std::string_view chunk)> on_body;
};

struct Reply {
  long status = 0;
  std::string body;  // collected body (no on_body), or the error answer's body
};

// A connection description plus the negotiated version. Copyable; every call opens its own transfer.
class Engine {
 public:
  Engine() = default;
  explicit Engine(Endpoint ep) : ep_(std::move(ep)) {}

  // Performs the call with no deadline. Fails when no answer came (the transport's description), or,
  // for an answer of status 400 or above, with "Error response from daemon: " and the engine's
  // "message" (or the raw body when it has none). A body reader failure fails the call.
  Result<Reply> Do(const Call& call);
  // The API version used in paths: DOCKER_API_VERSION, else the lower of the engine's "API-Version"
  // answer to /_ping and kMaxApiVersion (asked once per Engine). Fails when the engine cannot be reached.
  Result<std::string> Version();
  const Endpoint& endpoint() const { return ep_; }

 private:
  Result<Reply> raw(const Call& call, const std::string& full_path, std::string* api_version_header);
  Endpoint ep_;
  std::string version_;
};

}  // namespace corvane::docker
