// A stand-in Docker engine on loopback TCP for unit tests of container runs, speaking the API version it
// is given (el7's engine speaks 1.26). It creates, starts, waits for and removes containers and records
// every call. A started container runs until a wait is answered, and then ends with the status set by
// ExitWith; waits can be made to fail. Removal behaves as the real engine's: a running container is
// refused without force and killed with it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/fakes/loopback_http_server.hpp"

namespace corvane::testing {

class FakeRunEngine {
 public:
  // How a failing wait fails.
  enum class WaitFault {
    kRefused,  // the engine answers 500 with an error message
    kDropped,  // the connection closes in the middle of the answer
  };

  explicit FakeRunEngine(std::string api_version = "1.26");
  ~FakeRunEngine();
  FakeRunEngine(const FakeRunEngine&) = delete;
  FakeRunEngine& operator=(const FakeRunEngine&) = delete;

  // "tcp://127.0.0.1:<port>", the value for DOCKER_HOST.
  std::string host() const;
  // The next `count` waits fail that way, whatever the container does meanwhile.
  void FailWaits(int count, WaitFault fault);
  // The exit status of containers that end from now on (default 0).
  void ExitWith(int status);

  // Every call so far, in order: "create auto-remove=<true|false>", "start <id>", "wait <id>" (each
  // attempt), "remove <id> force=<0|1>", and "killed <id>" when a forced removal ended a running one.
  std::vector<std::string> calls() const;
  // The state of a container: "created", "running", "exited", or "" when there is none (removed).
  std::string state(const std::string& id) const;

 private:
  std::string version_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> states_;
  int next_id_ = 1;
  int failing_waits_ = 0;
  WaitFault fault_ = WaitFault::kRefused;
  int exit_status_ = 0;
  // Last, so it stops serving before anything its handlers use goes.
  LoopbackHttpServer http_;
};

}  // namespace corvane::testing
