// A small HTTP(S) client over libcurl. It is the only place that sees CURLcode: every transport failure
// becomes an Error. TLS material is handed over in memory and never written to disk.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace corvane::http {

// PEM texts for a TLS connection. An empty ca_pem means the system's trust store; peers are always
// verified (certificate chain and host name).
struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;  // client certificate (optional)
  std::string key_pem;   // its private key
};

struct Request {
  std::string method = "GET";
  std::string url;                   // "https://host:port/path?query" or "http://localhost/path"
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty (or for PUT/POST)
  std::string unix_socket;           // when set, the connection goes through this socket path
  TlsMaterial tls;
  long timeout_seconds = 0;  // 0: no deadline
};

struct Response {
  long status = 0;  // the HTTP status code
  std::string body;
};

// Performs the request. Returns the response whatever its HTTP status; fails only when no response was
// received (connection, TLS verification, time-out, ...), with curl's description of the failure.
Result<Response> Perform(const Request& req);

// Percent-encodes text for use inside a URL query value.
std::string QueryEscape(std::string_view text);

}  // namespace corvane::http
