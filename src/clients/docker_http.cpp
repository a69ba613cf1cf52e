/*
 * Talks HTTP to the container engine through libcurl. EndpointFromEnv turns the DOCKER_*
 * environment variables into an Endpoint. Engine::Version settles the API version once, from the
 * environment or from the daemon's ping header, and Engine::Do prefixes each call's path with it
 * before Engine::raw performs the transfer. raw wires the curl callbacks to a Transfer record on
 * its stack, which streams successful bodies to on_body, keeps error bodies, captures the
 * API-Version header and feeds chunked uploads. LineSplitter reassembles streamed chunks into
 * lines.
 */
#include "clients/docker_http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/strings.hpp"
#include "util/version.hpp"

namespace corvane::docker {
namespace {

// An error answer body is small; anything beyond this is not kept.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once per process before any easy handle is created; call_once stops
  // concurrent first calls from repeating it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct Transfer {
  const Call* call = nullptr;
  CURL* curl = nullptr;
  // -1 means the response code has not been read yet; StatusOf fetches it lazily on the first body
  // chunk and caches it here.
  long status = -1;
  Reply* reply = nullptr;
  std::string* api_version_header = nullptr;
  bool read_failed = false;
};

long StatusOf(Transfer* t) {
  if (t->status < 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  return t->status;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view chunk(data, len);
  // A 2xx answer with an on_body callback streams each chunk there. Otherwise chunks are appended
  // to reply->body while it is under 64 KiB, or without limit for a status below 400 with no
  // callback. A 500 answer thus stops growing once its body reaches 65536 bytes. Every chunk is
  // still reported as consumed, so curl does not abort.
  if (StatusOf(t) >= 200 && StatusOf(t) < 300 && t->call->on_body) {
    t->call->on_body(chunk);
  } else if (t->reply->body.size() < kMaxErrorBody || (StatusOf(t) < 400 && !t->call->on_body)) {
    t->reply->body.append(chunk);
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "api-version:";
  // The header name is compared case-insensitively and the line must be longer than the name; the
  // value after it is trimmed of surrounding white space.
  if (t->api_version_header != nullptr && line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kName) *t->api_version_header = utils::TrimSpace(line.substr(kName.size()));
  }
  return size * n;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A negative count from body_reader flags the failure and aborts the transfer, so raw can report
  // a body error rather than a connection error.
  long got = t->call->body_reader(buf, size * n);
  if (got < 0) {
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Error answers are preferably JSON objects with a string "message". Anything else, including
// invalid JSON, falls back to the trimmed body text.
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
  // TLS is on whenever DOCKER_TLS_VERIFY is non-empty, whatever its value; a unix socket below
  // always turns it off.
  ep.tls = !Env("DOCKER_TLS_VERIFY").empty();
  ep.api_version = Env("DOCKER_API_VERSION");
  if (host.starts_with("unix://")) {
    ep.unix_socket = host.substr(7);
    if (ep.unix_socket.empty()) return Fail(fmt::format("unable to parse docker host `{}`", host));
    // curl connects through the socket path, so the URL only supplies the scheme and the Host
    // header.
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
    // Client certificates default to $HOME/.docker, which must hold ca.pem, cert.pem and key.pem.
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
    // A line complete within one chunk is passed as a view without copying. Only lines split
    // across chunks go through partial_: "ab\nc" then "d\n" give "ab", then "cd".
    if (partial_.empty()) {
      on_line_(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      std::string line = std::move(partial_);
      // A moved-from string is valid but unspecified, so it is cleared before collecting the next
      // line.
      partial_.clear();
      on_line_(line);
    }
    chunk.remove_prefix(nl + 1);
  }
}

// Delivers a last line that had no newline; it must be called after the final chunk, or that line
// is never seen.
void LineSplitter::Finish() {
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  on_line_(line);
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters pass unchanged, and every other byte becomes %XX in upper-case hex: "a
    // b/c" becomes "a%20b%2Fc".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<Reply> Engine::raw(const Call& call, const std::string& full_path, std::string* api_version_header) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("failed to initialise the HTTP client");
  CURL* c = curl.get();
  // curl writes a readable failure message into detail, which must outlive curl_easy_perform.
  char detail[CURL_ERROR_SIZE] = {0};
  Reply reply;
  Transfer t{&call, c, -1, &reply, api_version_header, false};
  std::string url = ep_.base_url + full_path;

  CURLcode rc = CURLE_OK;
  // Each option is set only while all earlier ones succeeded, so the first failing code is kept
  // and checked once after setup.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (!ep_.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, ep_.unix_socket.c_str());
  if (ep_.tls) {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, ep_.ca_file.c_str());
    set(CURLOPT_SSLCERT, ep_.cert_file.c_str());
    set(CURLOPT_SSLKEY, ep_.key_file.c_str());
  }
  // The header list must stay alive until the transfer ends, which the unique_ptr held at function
  // scope ensures.
  curl_slist* raw_headers = nullptr;
  for (const auto& h : call.headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  // A streamed body has no known length, so it is sent chunked. Otherwise a POST, or any call with
  // a body, sends body with an explicit size, so NUL bytes inside it are not cut off.
  if (call.body_reader) {
    raw_headers = curl_slist_append(raw_headers, "Transfer-Encoding: chunked");
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &OnRead);
    set(CURLOPT_READDATA, &t);
    set(CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method == "POST" || !call.body.empty()) {
    set(CURLOPT_POSTFIELDS, call.body.c_str());
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK) return Fail(fmt::format("failed to set up the request to {}: {}", url, curl_easy_strerror(rc)));

  rc = curl_easy_perform(c);
  // The read failure is checked before rc, because curl then also returns an abort code that would
  // read as a connection error.
  if (t.read_failed) return Fail(fmt::format("error reading the request body for {}", url));
  if (rc != CURLE_OK) {
    std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    std::string where = ep_.unix_socket.empty() ? ep_.base_url : "unix://" + ep_.unix_socket;
    return Fail(fmt::format("Cannot connect to the Docker daemon at {}: {}", where, text));
  }
  // A completed transfer can still carry an error status; 400 or higher becomes a failure with the
  // daemon's message.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.status >= 400) return Fail("Error response from daemon: " + DaemonMessage(reply.body));
  return reply;
}

Result<std::string> Engine::Version() {
  // The settled version is cached for the Engine's lifetime, and DOCKER_API_VERSION takes
  // precedence over asking the daemon.
  if (!version_.empty()) return version_;
  if (!ep_.api_version.empty()) {
    version_ = ep_.api_version;
    return version_;
  }
  std::string server;
  Call ping{.method = "GET", .path = "/_ping"};
  // The ping goes to the unversioned path, since the version is what it is meant to find.
  TRY_STATUS(raw(ping, "/_ping", &server));
  // An engine that names no version is older than version negotiation; its oldest common ground is 1.24.
  if (server.empty()) server = "1.24";
  // A server version below kMaxApiVersion is used as is; an equal or higher one is capped at
  // kMaxApiVersion.
  version_ = utils::VersionCompare(server, std::string(kMaxApiVersion)) == -1 ? server : std::string(kMaxApiVersion);
  return version_;
}

Result<Reply> Engine::Do(const Call& call) {
  TRY_ASSIGN(std::string v, Version());
  // Each path gets the version prefix: "/containers/json" becomes "/v1.24/containers/json" for an
  // engine that names no version.
  return raw(call, "/v" + v + call.path, nullptr);
}

}  // namespace corvane::docker
