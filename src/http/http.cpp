#include "http/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::http {
namespace {

// The body of an error answer to a streamed call is small; anything beyond this is not kept.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the curl callbacks share for one transfer.
struct Transfer {
  const Request* req = nullptr;
  CURL* curl = nullptr;
  Response* resp = nullptr;
  long status = -1;
  bool read_failed = false;
  bool answered = false;  // any of an answer came: a status line, a header or the body

  long Status() {
    if (status < 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answered = true;
  const size_t len = size * n;
  std::string_view chunk(data, len);
  if (!t->req->on_body) {
    t->resp->body.append(chunk);
  } else if (t->Status() >= 200 && t->Status() < 300) {
    t->req->on_body(chunk);
  } else if (t->resp->body.size() < kMaxErrorBody) {
    t->resp->body.append(chunk.substr(0, kMaxErrorBody - t->resp->body.size()));
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answered = true;
  std::string_view line(data, size * n);
  // A new status line (after a redirect or "100 Continue") starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();
    t->status = -1;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t->resp->headers.emplace_back(std::move(name), utils::TrimSpace(line.substr(colon + 1)));
  return size * n;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long got = t->req->body_reader(buf, size * n);
  if (got < 0) {
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

// Fills a curl blob that points at text; curl copies it (CURL_BLOB_COPY).
curl_blob Blob(const std::string& text) {
  curl_blob b{};
  b.data = const_cast<char*>(text.data());
  b.len = text.size();
  b.flags = CURL_BLOB_COPY;
  return b;
}

std::unexpected<TransferFailure> NoAnswer(CURLcode code, const char* detail) {
  return std::unexpected(TransferFailure{TransferFailure::Kind::kNoAnswer,
                                         detail[0] != '\0' ? detail : curl_easy_strerror(code)});
}

// A read whose connection broke before any of an answer came: the virtual IP moving to another master
// resets the connections it carried, and so does a server that restarts. Reading changes nothing, so it
// is safe to make such a request once more; anything else may have been acted on and is not repeated.
bool BrokeBeforeAnyAnswer(CURLcode rc, const Request& req, const Transfer& t) {
  if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING) return false;
  return (req.method == "GET" || req.method == "HEAD") && !req.body_reader && !t.answered;
}

constexpr std::chrono::seconds kPauseBeforeReadingAgain{1};

}  // namespace

std::string Response::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

std::expected<Response, TransferFailure> Perform(const Request& req) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  char detail[CURL_ERROR_SIZE] = {0};
  if (!curl) return NoAnswer(CURLE_FAILED_INIT, detail);
  CURL* c = curl.get();
  Response resp;
  Transfer t{&req, c, &resp};

  // Option setting only fails for out-of-memory or a libcurl built without a feature; both surface as
  // the first failing option.
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  if (!req.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.timeout_seconds > 0) set(CURLOPT_TIMEOUT, req.timeout_seconds);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) {
      rc = CURLE_OUT_OF_MEMORY;
      return;
    }
    (void)headers.release();
    headers.reset(next);
  };
  for (const std::string& h : req.headers) add_header(h);

  if (req.body_reader) {
    add_header("Transfer-Encoding: chunked");
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &OnRead);
    set(CURLOPT_READDATA, &t);
  } else if (!req.body.empty() || req.method == "PUT" || req.method == "POST" || req.method == "PATCH") {
    set(CURLOPT_POSTFIELDS, req.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // After the body options, which would otherwise choose the method themselves.
  set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") set(CURLOPT_NOBODY, 1L);

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca = Blob(req.tls.ca_pem), cert = Blob(req.tls.cert_pem), key = Blob(req.tls.key_pem);
  if (!req.tls.ca_pem.empty()) {
    // Trust exactly the given authorities, not the system store as well.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &ca);
  } else if (!req.tls.ca_file.empty()) {
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO, req.tls.ca_file.c_str());
  }
  if (!req.tls.cert_pem.empty()) {
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!req.tls.cert_file.empty()) {
    set(CURLOPT_SSLCERT, req.tls.cert_file.c_str());
  }
  if (!req.tls.key_pem.empty()) {
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!req.tls.key_file.empty()) {
    set(CURLOPT_SSLKEY, req.tls.key_file.c_str());
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK) return NoAnswer(rc, detail);

  rc = curl_easy_perform(c);
  if (BrokeBeforeAnyAnswer(rc, req, t)) {
    // Once more, a moment later (a moved address has settled by then), on a connection of its own.
    utils::Sleep(kPauseBeforeReadingAgain);
    resp = Response{};
    t.status = -1;
    detail[0] = '\0';
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(c);
  }
  if (t.read_failed) return std::unexpected(TransferFailure{TransferFailure::Kind::kBodyRead, "error reading the request body"});
  if (rc != CURLE_OK) return NoAnswer(rc, detail);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace corvane::http
