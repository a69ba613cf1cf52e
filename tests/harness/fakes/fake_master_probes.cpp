/*
 * Builds the remote seam's exec function: each call is logged under mu_, and an empty RemoteOutput
 * comes back, except an error for the etcd status command on unhealthy masters.
 */
#include "harness/fakes/fake_master_probes.hpp"

#include <algorithm>

namespace corvane::testing {

std::function<exec::RemoteOutput(const exec::SshConfig&, std::string_view, std::string_view)>
FakeMasterProbes::Exec() {
  return [this](const exec::SshConfig&, std::string_view address, std::string_view command) {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(std::string(address) + "|" + std::string(command));
    exec::RemoteOutput out;
    const std::string node(address.substr(0, address.find(':')));
    if (command == "corvane etcd status" && std::find(unhealthy_.begin(), unhealthy_.end(), node) != unhealthy_.end()) {
      out.error = Error("Process exited with status 1");
    }
    return out;
  };
}

std::vector<std::string> FakeMasterProbes::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

}  // namespace corvane::testing
