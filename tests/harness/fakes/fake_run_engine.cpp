/*
 * Keeps a map of container ids ("c1", "c2", ... from next_id_) to states, guarded by mu_. The
 * create, start, wait and delete handlers move containers through "created", "running", "exited"
 * and removal, logging each call first. The routes accept any /v<digits and dots>/ prefix, so
 * version_ appears only in the ping header. FailWaits makes the next waits fail before any
 * container lookup.
 */
#include "harness/fakes/fake_run_engine.hpp"

#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "harness/fakes/command.hpp"

namespace corvane::testing {
namespace {

// Error answers carry the body {"message": ...} with the given HTTP status.
void Message(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json({{"message", message}}).dump(), "application/json");
}

}  // namespace

FakeRunEngine::FakeRunEngine(std::string api_version)
    : version_(std::move(api_version)) {
  http_.server().Get("/_ping", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("API-Version", version_);
    res.set_content("OK", "text/plain");
  });
  http_.server().Post(R"(/v[0-9.]+/containers/create)", [this](const httplib::Request& req, httplib::Response& res) {
    // The parse is made without exceptions: a malformed body becomes a value that is not an
    // object, so creation still succeeds and logs auto-remove=false. AutoRemove is only logged,
    // and no container is removed on exit.
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    bool auto_remove = false;
    if (body.is_object() && body.contains("HostConfig")) auto_remove = body["HostConfig"].value("AutoRemove", false);
    std::lock_guard lock(mu_);
    const std::string id = "c" + std::to_string(next_id_++);
    calls_.push_back(std::string("create auto-remove=") + (auto_remove ? "true" : "false"));
    states_[id] = "created";
    res.status = 201;
    res.set_content(nlohmann::json({{"Id", id}, {"Warnings", nlohmann::json::array()}}).dump(), "application/json");
  });
  http_.server().Post(R"(/v[0-9.]+/containers/([^/]+)/start)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    std::lock_guard lock(mu_);
    calls_.push_back("start " + id);
    // Start is logged before the lookup, and it also sets an exited container running again.
    if (!states_.contains(id)) return Message(res, 404, "No such container: " + id);
    states_[id] = "running";
    res.status = 204;
  });
  http_.server().Post(R"(/v[0-9.]+/containers/([^/]+)/wait)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    std::lock_guard lock(mu_);
    calls_.push_back("wait " + id);
    // A pending failure is used up even for unknown ids, and the container keeps its state, so a
    // running one stays running.
    if (failing_waits_ > 0) {
      --failing_waits_;
      if (fault_ == WaitFault::kRefused) return Message(res, 500, "wait interrupted: the engine is shutting down");
      // The answer's headers promise a body that never comes: the connection closes after a few bytes.
      res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"Stat", 6);
        return false;
      });
      return;
    }
    auto it = states_.find(id);
    if (it == states_.end()) return Message(res, 404, "No such container: " + id);
    // A wait ends a container in any state at once, even one created but never started; it never
    // blocks.
    it->second = "exited";
    // exit_status_ is read when the wait is answered, so ExitWith affects only waits answered
    // after it.
    res.set_content(nlohmann::json({{"StatusCode", exit_status_}}).dump(), "application/json");
  });
  http_.server().Delete(R"(/v[0-9.]+/containers/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const std::string force = req.get_param_value("force");
    // Only "1" or "true" count as force; anything else, including no parameter, does not.
    const bool forced = force == "1" || force == "true";
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + id + " force=" + (forced ? "1" : "0"));
    auto it = states_.find(id);
    if (it == states_.end()) return Message(res, 404, "No such container: " + id);
    // Created or exited containers go without force. A running one is refused with 409, or logged
    // as killed after its remove line when forced.
    if (it->second == "running") {
      if (!forced) {
        return Message(res, 409,
                       "You cannot remove a running container " + id +
                           ". Stop the container before attempting removal or use -f");
      }
      calls_.push_back("killed " + id);
    }
    states_.erase(it);
    res.status = 204;
  });
  http_.Start();
}

FakeRunEngine::~FakeRunEngine() = default;

std::string FakeRunEngine::host() const { return http_.docker_host(); }

void FakeRunEngine::FailWaits(int count, WaitFault fault) {
  std::lock_guard lock(mu_);
  // The count replaces any failures still pending rather than adding to them.
  failing_waits_ = count;
  fault_ = fault;
}

void FakeRunEngine::ExitWith(int status) {
  std::lock_guard lock(mu_);
  exit_status_ = status;
}

std::vector<std::string> FakeRunEngine::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string FakeRunEngine::state(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  return it == states_.end() ? "" : it->second;
}

}  // namespace corvane::testing
