/*
 * Builds the engine endpoint from the Docker environment and sends calls over it. Do gets the API
 * version from Version, which pings the engine once per Engine unless the environment fixes the
 * version. It then hands the versioned path to raw, which makes one http::Perform transfer and
 * turns failures and error answers into messages. LineSplitter cuts streamed bodies into lines.
 */
#include "docker/docker_http.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace corvane::docker {
namespace {

// Unset and empty read the same, so an empty DOCKER_TLS_VERIFY leaves TLS off.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A body that does not parse, or has no text "message", is returned trimmed.
std::string DaemonMessage(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return utils::TrimSpace(body);
}

}  // namespace

Result<Endpoint> EndpointFromEnv() {
  Endpoint ep;
  std::string host = Env("DOCKER_HOST");
  if (host.empty()) host = kDefaultHost;
  ep.tls = !Env("DOCKER_TLS_VERIFY").empty();
  ep.api_version = Env("DOCKER_API_VERSION");
  if (host.starts_with("unix://")) {
    // Everything after the 7-character scheme is the socket path. The URL host is only a
    // placeholder, since the transfer uses the socket.
    ep.unix_socket = host.substr(7);
    if (ep.unix_socket.empty()) return Fail(fmt::format("unable to parse docker host `{}`", host));
    ep.base_url = "http://localhost";
    ep.tls = false;
    return ep;
  }
  if (!host.starts_with("tcp://") || host.size() == 6) {
    return Fail(fmt::format("unable to parse docker host `{}`", host));
  }
  std::string addr = host.substr(6);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  ep.base_url = (ep.tls ? "https://" : "http://") + addr;
  if (ep.tls) {
    std::string dir = Env("DOCKER_CERT_PATH");
    if (dir.empty()) dir = Env("HOME") + "/.docker";
    ep.ca_file = dir + "/ca.pem";
    ep.cert_file = dir + "/cert.pem";
    ep.key_file = dir + "/key.pem";
  }
  return ep;
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    // With nothing held, the line is passed as an uncopied slice of the chunk. Otherwise it is
    // joined to the held part, e.g. chunks "ab" then "c\nd" deliver "abc" and hold "d".
    if (partial_.empty()) {
      on_line_(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      std::string line = std::move(partial_);
      // A moved-from string is not guaranteed empty, so it is cleared.
      partial_.clear();
      on_line_(line);
    }
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  on_line_(line);
}

Result<Reply> Engine::raw(const Call& call, const std::string& full_path, std::string* api_version_header) {
  http::Request req;
  req.method = call.method;
  req.url = ep_.base_url + full_path;
  req.headers = call.headers;
  req.body = call.body;
  req.body_reader = call.body_reader;
  req.on_body = call.on_body;
  req.unix_socket = ep_.unix_socket;
  if (ep_.tls) req.tls = {.ca_file = ep_.ca_file, .cert_file = ep_.cert_file, .key_file = ep_.key_file};
  auto answer = http::Perform(req);
  if (!answer) {
    if (answer.error().kind == http::TransferFailure::Kind::kBodyRead) {
      return Fail(fmt::format("error reading the request body for {}", req.url));
    }
    std::string where = ep_.unix_socket.empty() ? ep_.base_url : "unix://" + ep_.unix_socket;
    return Fail(fmt::format("Cannot connect to the Docker daemon at {}: {}", where, answer.error().detail));
  }
  // Taken before the status check, so error answers also set it.
  if (api_version_header != nullptr) *api_version_header = answer->Header("api-version");
  if (answer->status >= 400) return Fail("Error response from daemon: " + DaemonMessage(answer->body));
  return Reply{answer->status, std::move(answer->body)};
}

Result<std::string> Engine::Version() {
  if (!version_.empty()) return version_;
  if (!ep_.api_version.empty()) {
    version_ = ep_.api_version;
    return version_;
  }
  std::string server;
  Call ping{.method = "GET", .path = "/_ping"};
  // The ping path has no version prefix, since none is known yet.
  TRY_STATUS(raw(ping, "/_ping", &server));
  // An engine that names no version is older than version negotiation; its oldest common ground is 1.24.
  if (server.empty()) server = "1.24";
  // An engine reporting 1.43 is addressed as 1.41, and one reporting 1.40 as 1.40.
  version_ = utils::VersionCompare(server, std::string(kMaxApiVersion)) == -1 ? server : std::string(kMaxApiVersion);
  return version_;
}

Result<Reply> Engine::Do(const Call& call) {
  TRY_ASSIGN(std::string v, Version());
  return raw(call, "/v" + v + call.path, nullptr);
}

}  // namespace corvane::docker
