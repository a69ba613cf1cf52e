/*
 * Runs an httplib server, plain HTTP or HTTPS, on a background thread for tests. The TLS
 * constructor loads a test certificate and key and aborts on anything unreadable. Start binds a
 * free port on the given address, starts listen_after_bind on thread_ and waits until the server
 * reports it is running. The destructor stops and joins only when Start was called.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "harness/fakes/loopback_http_server.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "harness/fakes/command.hpp"
#include "harness/fakes/test_pki.hpp"

namespace corvane::testing {

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}

namespace {

// The server of a test certificate; aborts on a PEM the test PKI did not make (a harness defect).
std::unique_ptr<httplib::Server> TlsServer(const CertKey& tls) {
  // The PEMs are read through memory BIOs, and each BIO is freed right after use.
  BIO* cb = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr) {
    std::fputs("loopback HTTPS server: unreadable certificate or key\n", stderr);
    std::abort();
  }
  auto server = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server->is_valid()) {
    std::fputs("loopback HTTPS server: TLS set-up failed\n", stderr);
    std::abort();
  }
  return server;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(const CertKey& tls) : server_(TlsServer(tls)) {}

// Without Start no thread exists, so there is nothing to stop or join.
LoopbackHttpServer::~LoopbackHttpServer() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void LoopbackHttpServer::Start(const std::string& address) {
  address_ = address;
  // The port is chosen by the system. port_ keeps whatever bind_to_any_port returned.
  port_ = server_->bind_to_any_port(address);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Passes Eventually a check of is_running with a five-second limit, so Start does not return
  // before the server is listening.
  Eventually([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

}  // namespace corvane::testing
