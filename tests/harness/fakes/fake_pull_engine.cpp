#include "harness/fakes/fake_pull_engine.hpp"

#include <httplib.h>

#include "harness/fakes/command.hpp"

namespace corvane::testing {

FakePullEngine::FakePullEngine(std::string pull_stream)
    : stream_(std::move(pull_stream)), server_(std::make_unique<httplib::Server>()) {
  server_->Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("API-Version", "1.39");
    res.set_content("OK", "text/plain");
  });
  server_->Post(R"(/v1\.39/images/create)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      pulls_.push_back(req.get_param_value("fromImage") + ":" + req.get_param_value("tag"));
    }
    res.set_content(stream_, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  Eventually([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

FakePullEngine::~FakePullEngine() {
  server_->stop();
  thread_.join();
}

std::string FakePullEngine::host() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakePullEngine::pulls() const {
  std::lock_guard lock(mu_);
  return pulls_;
}

}  // namespace corvane::testing
