// The one HTTP(S) client of the product, over libcurl; the Kubernetes and Docker clients both use it.
// It is the only place that sees CURLcode. TLS peers are always verified (certificate chain and host
// name); TLS material comes as PEM text in memory (never written to disk) or as file paths. Bodies can
// stream both ways, so progress streams and uploads of any size never sit in memory whole.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// TLS settings. An empty CA (no ca_pem and no ca_file) means the system's trust store.
struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;  // client certificate (optional)
  std::string key_pem;   // its private key
  std::string ca_file;   // the same, as files
  std::string cert_file;
  std::string key_file;
};

struct Request {
  std::string method = "GET";
  std::string url;                   // "https://host:port/path?query" or "http://localhost/path"
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty (or for PUT/POST/PATCH)
  // When set, the request body is read from here instead, as a chunked upload. It returns the number of
  // bytes placed in the buffer, 0 at the end, or -1 for a read failure.
  std::function<long(char* buf, std::size_t len)> body_reader;
  // When set, receives the body of a 2xx answer chunk by chunk as it arrives; otherwise the body is
  // collected into Response::body.
  std::function<void(std::string_view chunk)> on_body;
  std::string unix_socket;  // when set, the connection goes through this socket path
  TlsMaterial tls;
  long timeout_seconds = 0;  // 0: no deadline
};

struct Response {
  long status = 0;   // the HTTP status code
  std::string body;  // the collected body; for a streamed call, the body of a non-2xx answer (first 64 KiB)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed

  // The value of the first header of that (lower-case) name, or "".
  std::string Header(std::string_view lower_name) const;
};

// Why no response came back.
struct TransferFailure {
  enum class Kind { kNoAnswer, kBodyRead };
  Kind kind = Kind::kNoAnswer;
  std::string detail;  // curl's description (connection, TLS verification, time-out, ...)
};

// Performs the request. Returns the response whatever its HTTP status; fails only when no complete
// response was received, or when the body reader failed.
std::expected<Response, TransferFailure> Perform(const Request& req);

// Percent-encodes text for use inside a URL query value.
std::string QueryEscape(std::string_view text);

}  // namespace corvane::http
