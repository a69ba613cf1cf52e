// An HTTP test double's server on 127.0.0.1: a port of its own, served on a thread of its own from
// Start() until the object goes. A double registers its routes on server() first, then starts it. Given
// a certificate and key, it serves HTTPS.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace corvane::testing {

struct CertKey;

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  // HTTPS with this certificate (test_pki.hpp); no client certificate is asked for.
  explicit LoopbackHttpServer(const CertKey& tls);
  ~LoopbackHttpServer();  // stops serving and waits for the thread
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds a free port of the address (127.0.0.1 unless given) and serves on a thread of its own;
  // returns once the server runs.
  void Start(const std::string& address = "127.0.0.1");
  int port() const { return port_; }
  // "tcp://<address>:<port>", the value for DOCKER_HOST.
  std::string docker_host() const { return "tcp://" + address_ + ":" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::testing
