// A real Docker engine (dockerd from the distribution) owned by a test: its own data root, exec root,
// pid file and unix socket in a scratch directory, no bridge and no iptables changes, inside a mount
// namespace of its own. Containers run through runc behind a wrapper that drops the capabilities this
// machine's bounding set lacks, so privileged containers start even where the machine is itself
// confined. Test images are built offline with "docker import" of a busybox root file system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/fakes/background_process.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/scoped_env.hpp"

namespace corvane::testing {

struct DockerEngineOptions {
  // A command prefix that places the engine in another host's namespaces (a lab node's, say): its bind
  // mounts then name that host's files and it pulls over that host's network.
  std::vector<std::string> enter;
  // Further endpoints the engine listens on, as that host sees its files ("unix:///run/docker.sock").
  std::vector<std::string> extra_hosts;
  // Registries reached over plain HTTP besides loopback ones ("198.18.0.2:5000").
  std::vector<std::string> insecure_registries;
  // Where the engine's scratch directory is made; with `enter`, a place both sides see at one path.
  std::string parent_dir = "/run";
};

class DockerEngine {
 public:
  // Starts the engine and waits (up to 120 s: engines of labs side by side start together) until it answers; ok() tells whether it did.
  explicit DockerEngine(DockerEngineOptions options = {});
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  bool ok() const { return ready_; }
  // Why the engine did not come up (the tail of its log), for the test's failure message.
  std::string StartupLog() const;
  // "unix://<socket>", the value for DOCKER_HOST.
  std::string host() const { return "unix://" + socket_; }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }

  // Runs the distribution's docker command-line client against this engine.
  RunResult Docker(const std::vector<std::string>& args, int timeout_seconds = 300) const;
  // Creates the image `ref` from a busybox root file system that also holds /component with `ref` in
  // it (so every reference gets its own content), and each file of `programs` (a path of this machine,
  // copied to the same path in the image together with the shared libraries it loads). Returns false (the
  // client's output in *why) on failure.
  bool ImportImage(const std::string& ref, std::string* why = nullptr,
                   const std::vector<std::string>& programs = {}) const;

 private:
  std::string dir_;
  std::string socket_;
  std::unique_ptr<BackgroundProcess> daemon_;
  bool ready_ = false;
};

}  // namespace corvane::testing
