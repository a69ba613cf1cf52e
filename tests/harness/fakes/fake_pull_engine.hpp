// A stand-in Docker engine on loopback TCP (or another address of the calling thread's network) for
// tests of pulls: it answers the version ping (API 1.39) and every image pull with a fixed progress
// stream, and remembers what was pulled.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/fakes/loopback_http_server.hpp"

namespace corvane::testing {

class FakePullEngine {
 public:
  explicit FakePullEngine(std::string pull_stream = "{\"status\":\"Downloaded newer image\"}\n",
                          const std::string& address = "127.0.0.1");
  ~FakePullEngine();
  FakePullEngine(const FakePullEngine&) = delete;
  FakePullEngine& operator=(const FakePullEngine&) = delete;

  // "tcp://<address>:<port>", the value for DOCKER_HOST, and the port alone.
  std::string host() const;
  int port() const { return http_.port(); }
  // Every pull so far as "<fromImage>:<tag>", in order.
  std::vector<std::string> pulls() const;

 private:
  std::string stream_;
  mutable std::mutex mu_;
  std::vector<std::string> pulls_;
  // Last, so it stops serving before anything its handlers use goes.
  LoopbackHttpServer http_;
};

}  // namespace corvane::testing
