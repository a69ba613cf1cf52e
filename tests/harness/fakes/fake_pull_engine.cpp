/*
 * Registers ping and pull routes on a LoopbackHttpServer bound to the given address. Every pull,
 * whatever it names, is logged under mu_ and gets the same stream_ back.
 */
#include "harness/fakes/fake_pull_engine.hpp"

#include <httplib.h>

#include "harness/fakes/command.hpp"

namespace corvane::testing {

FakePullEngine::FakePullEngine(std::string pull_stream, const std::string& address)
    : stream_(std::move(pull_stream)) {
  http_.server().Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("API-Version", "1.39");
    res.set_content("OK", "text/plain");
  });
  http_.server().Post(R"(/v1\.39/images/create)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // An empty tag still adds the colon, so pulling "etcd" with no tag logs "etcd:".
      pulls_.push_back(req.get_param_value("fromImage") + ":" + req.get_param_value("tag"));
    }
    // stream_ is set only by the constructor, so it is read after the lock is released.
    res.set_content(stream_, "application/json");
  });
  http_.Start(address);
}

FakePullEngine::~FakePullEngine() = default;

std::string FakePullEngine::host() const { return http_.docker_host(); }

std::vector<std::string> FakePullEngine::pulls() const {
  std::lock_guard lock(mu_);
  return pulls_;
}

}  // namespace corvane::testing
