/*
 * Serves a Docker-like HTTP API on a LoopbackHttpServer whose handlers share state guarded by mu_:
 * the local references, the call log, the error tables and the hold rules. Pull and push handlers
 * log their arrival, wake waiting handlers, then may block in Wait until the awaited call is
 * logged, so two calls held on each other only both finish early when the client sends them at
 * once. Failures travel inside a 200 progress stream, not as an HTTP status.
 */
#include "harness/fakes/fake_image_engine.hpp"

#include <algorithm>
#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "harness/fakes/command.hpp"

namespace corvane::testing {
namespace {

// Returns the first pair with the key, so a second FailPull or FailPush for one reference never
// takes effect. The pointer stays valid only while mu_ is held and the list is not appended to.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& list, const std::string& key) {
  for (const auto& [k, v] : list) {
    if (k == key) return &v;
  }
  return nullptr;
}

// "repo" and "tag" query values joined as a reference.
std::string Ref(const std::string& repo, const std::string& tag) { return tag.empty() ? repo : repo + ":" + tag; }

}  // namespace

FakeImageEngine::FakeImageEngine()  {
  http_.server().Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("API-Version", "1.41");
    res.set_content("OK", "text/plain");
  });
  // Each local reference gives one entry whose Id is "sha256:" followed by the reference itself,
  // with that reference as its only tag.
  http_.server().Get(R"(/v1\.41/images/json)", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const std::string& ref : local_) list.push_back({{"Id", "sha256:" + ref}, {"RepoTags", {ref}}});
    res.set_content(list.dump(), "application/json");
  });
  http_.server().Post(R"(/v1\.41/images/create)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string ref = Ref(req.get_param_value("fromImage"), req.get_param_value("tag"));
    std::unique_lock lock(mu_);
    calls_.push_back("pull " + ref);
    // Waking every waiter after logging lets a handler held on this call re-check its predicate.
    cv_.notify_all();
    // The condition variable releases mu_ while waiting, so other handlers can log their calls
    // meanwhile.
    Wait(lock, "pull " + ref);
    calls_.push_back("pulled " + ref);
    const std::string* error = Find(pull_errors_, ref);
    const std::string refused = "unauthorized: authentication required";
    // A missing X-Registry-Auth header replaces any error from FailPull, and the reference is then
    // not added to the local store.
    if (require_credentials_ && req.get_header_value("X-Registry-Auth").empty()) error = &refused;
    if (error) {
      nlohmann::json msg = {{"errorDetail", {{"message", *error}}}, {"error", *error}};
      // A normal status line comes before the error object, so the client has to read the whole
      // stream to see the failure.
      res.set_content("{\"status\":\"Pulling\"}\n" + msg.dump() + "\n", "application/json");
      return;
    }
    local_.insert(ref);
    res.set_content("{\"status\":\"Pulling from " + ref + "\"}\n{\"status\":\"Downloaded newer image\"}\n",
                    "application/json");
  });
  // The tag is logged and its target added whatever the source is, even a source the store does
  // not hold.
  http_.server().Post(R"(/v1\.41/images/(.+)/tag)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string target = Ref(req.get_param_value("repo"), req.get_param_value("tag"));
    std::lock_guard lock(mu_);
    calls_.push_back("tag " + std::string(req.matches[1]) + " " + target);
    local_.insert(target);
    res.status = 201;
  });
  http_.server().Post(R"(/v1\.41/images/(.+)/push)", [this](const httplib::Request& req, httplib::Response& res) {
    // The reference is the path's repository plus the tag query, for example "dst/mirror/etcd" and
    // "3.2" give "dst/mirror/etcd:3.2".
    std::string ref = Ref(req.matches[1], req.get_param_value("tag"));
    std::unique_lock lock(mu_);
    calls_.push_back("push " + ref);
    cv_.notify_all();
    Wait(lock, "push " + ref);
    calls_.push_back("pushed " + ref);
    std::string stream = "{\"status\":\"The push refers to repository [" + ref + "]\"}\n";
    // A push never checks the local store, and neither outcome changes it.
    if (const std::string* error = Find(push_errors_, ref)) {
      stream += nlohmann::json({{"errorDetail", {{"message", *error}}}, {"error", *error}}).dump() + "\n";
    } else {
      stream += "{\"status\":\"Pushed\",\"progressDetail\":{},\"id\":\"abc\"}\n";
    }
    res.set_content(stream, "application/json");
  });
  // Routes are registered before Start, so no request can arrive at an unregistered path.
  http_.Start();
}

FakeImageEngine::~FakeImageEngine() = default;

std::string FakeImageEngine::host() const { return http_.docker_host(); }

void FakeImageEngine::AddLocal(const std::string& ref) {
  std::lock_guard lock(mu_);
  local_.insert(ref);
}

void FakeImageEngine::FailPull(const std::string& ref, const std::string& error) {
  std::lock_guard lock(mu_);
  pull_errors_.emplace_back(ref, error);
}

void FakeImageEngine::FailPush(const std::string& ref, const std::string& error) {
  std::lock_guard lock(mu_);
  push_errors_.emplace_back(ref, error);
}

void FakeImageEngine::RequireCredentials() {
  std::lock_guard lock(mu_);
  require_credentials_ = true;
}

void FakeImageEngine::HoldUntil(const std::string& call, const std::string& awaited) {
  std::lock_guard lock(mu_);
  holds_.emplace_back(call, awaited);
}

void FakeImageEngine::Wait(std::unique_lock<std::mutex>& lock, const std::string& call) {
  // Example: after HoldUntil("pull a", "pull b"), pull a logs and blocks until pull b logs and
  // notifies, then logs "pulled a". An awaited call that came earlier releases it at once, and
  // after 3 seconds it answers anyway.
  const std::string* awaited = Find(holds_, call);
  if (awaited == nullptr) return;
  cv_.wait_for(lock, std::chrono::seconds(3),
               [&] { return std::find(calls_.begin(), calls_.end(), *awaited) != calls_.end(); });
}

std::vector<std::string> FakeImageEngine::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace corvane::testing
