// A stand-in Docker engine on loopback TCP for unit tests of image migration: it answers the version
// ping (API 1.41), the image list, pulls, tags and pushes, and records every call in the order it
// arrived. Pulls and pushes can be made to fail, pulls can be made to want credentials, and a pull or
// push can be held until another call arrives, to show whether work overlaps.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "harness/fakes/loopback_http_server.hpp"

namespace corvane::testing {

class FakeImageEngine {
 public:
  FakeImageEngine();
  ~FakeImageEngine();
  FakeImageEngine(const FakeImageEngine&) = delete;
  FakeImageEngine& operator=(const FakeImageEngine&) = delete;

  // "tcp://127.0.0.1:<port>", the value for DOCKER_HOST.
  std::string host() const;

  // A reference ("reg/k8s/etcd:3.2") the local store holds from the start.
  void AddLocal(const std::string& ref);
  // Pulls of ref answer with an error message in the progress stream.
  void FailPull(const std::string& ref, const std::string& error);
  // Pushes of ref ("dst/mirror/etcd:3.2") answer with an error message in the progress stream.
  void FailPush(const std::string& ref, const std::string& error);
  // Pulls without an X-Registry-Auth header answer "unauthorized: authentication required".
  void RequireCredentials();
  // The pull or push `call` ("pull <ref>", "push <ref>") does not answer before `awaited` (a call of
  // the same form) has arrived, or 3 seconds have passed.
  void HoldUntil(const std::string& call, const std::string& awaited);

  // Every call so far, in order of arrival: "pull <ref>", "tag <source> <target>", "push <ref>", and
  // "pulled <ref>" or "pushed <ref>" when a pull or push has answered.
  std::vector<std::string> calls() const;

 private:
  // Holds the answer to `call` as HoldUntil asked; lock holds mu_.
  void Wait(std::unique_lock<std::mutex>& lock, const std::string& call);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::set<std::string> local_;
  bool require_credentials_ = false;
  std::vector<std::pair<std::string, std::string>> pull_errors_, push_errors_, holds_;
  // Last, so it stops serving before anything its handlers use goes.
  LoopbackHttpServer http_;
};

}  // namespace corvane::testing
