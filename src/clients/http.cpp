/*
 * Performs one HTTP request through a libcurl easy handle and turns every libcurl failure into an
 * Error. Perform sets options through a lambda that keeps the first failing code, passes TLS
 * material from memory as blobs, builds the header list, then runs the transfer and reads the
 * status code. CollectBody appends the body into Response::body as it arrives. QueryEscape is
 * separate percent-encoding for query values.
 */
#include "clients/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvane::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it for the first Perform on any thread
  // and makes concurrent callers wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning the full byte count tells libcurl every byte was taken; a smaller number would fail
  // the transfer.
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Fills a curl blob that points at text; curl copies it (CURL_BLOB_COPY).
curl_blob Blob(const std::string& text) {
  curl_blob b{};
  b.data = const_cast<char*>(text.data());
  b.len = text.size();
  // With CURL_BLOB_COPY libcurl copies the bytes during setopt, so the blob and its string need
  // only live until that call returns.
  b.flags = CURL_BLOB_COPY;
  return b;
}

Error CurlError(CURLcode code, const char* detail, const std::string& url) {
  // The error buffer is not filled for every failure; when it is still empty, the code's generic
  // description is used.
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(fmt::format("request to {} failed: {}", url, text));
}

}  // namespace

Result<Response> Perform(const Request& req) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("failed to initialise the HTTP client");
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = {0};
  Response resp;

  // Option setting only fails for out-of-memory or a libcurl built without a feature; both surface as
  // the first failing option.
  CURLcode rc = CURLE_OK;
  // After the first failing option later calls are skipped, so rc keeps that failure; it is
  // checked only once the header list is built.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  // PUT, POST and PATCH get POSTFIELDS even with an empty body, so a zero-length body is sent;
  // libcurl reads req.body in place during perform.
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST" || req.method == "PATCH") {
    set(CURLOPT_POSTFIELDS, req.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  set(CURLOPT_WRITEFUNCTION, &CollectBody);
  set(CURLOPT_WRITEDATA, &resp.body);
  if (!req.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.timeout_seconds > 0) set(CURLOPT_TIMEOUT, req.timeout_seconds);

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.tls.ca_pem.empty()) {
    // Trust exactly the given authorities, not the system store as well.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_blob ca = Blob(req.tls.ca_pem);
    set(CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!req.tls.cert_pem.empty()) {
    curl_blob cert = Blob(req.tls.cert_pem);
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!req.tls.key_pem.empty()) {
    curl_blob key = Blob(req.tls.key_pem);
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return Fail("failed to build the HTTP request headers");
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK) return Fail(CurlError(rc, detail, req.url));

  rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Fail(CurlError(rc, detail, req.url));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      // Every other byte becomes %XX in upper-case hex, one per byte: "a b/é" in UTF-8 gives
      // "a%20b%2F%C3%A9".
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace corvane::http
