#include "harness/fakes/loopback_http_server.hpp"

#include <httplib.h>

#include <chrono>

#include "harness/fakes/command.hpp"

namespace corvane::testing {

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackHttpServer::~LoopbackHttpServer() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void LoopbackHttpServer::Start(const std::string& address) {
  address_ = address;
  port_ = server_->bind_to_any_port(address);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  Eventually([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

}  // namespace corvane::testing
