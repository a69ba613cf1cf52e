// A server process a test starts and owns: killed (with its whole process group) when the object goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

class BackgroundProcess {
 public:
  // Starts argv[0] (searched on PATH) in its own process group; standard output and error go to log_file.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_file);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether the process is still running.
  bool alive();
  // Stops the group (SIGTERM, then SIGKILL after a grace period) and reaps the process.
  void Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
