// A recording stand-in for the remote seam's commands as the restore's health probes see the masters:
// every command is remembered as "address|command", and "corvane etcd status" fails with status 1 on
// the masters listed as unhealthy. Safe to call from the probes' parallel threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exec/ssh.hpp"

namespace corvane::testing {

class FakeMasterProbes {
 public:
  explicit FakeMasterProbes(std::vector<std::string> unhealthy) : unhealthy_(std::move(unhealthy)) {}

  // The seam's exec function, answering as above; the object must outlive the seam.
  std::function<exec::RemoteOutput(const exec::SshConfig&, std::string_view, std::string_view)> Exec();
  // Every command run so far, as "address|command", in the order they arrived.
  std::vector<std::string> commands() const;

 private:
  std::vector<std::string> unhealthy_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

}  // namespace corvane::testing
