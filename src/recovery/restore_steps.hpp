// The pieces every phase of a restore runs its steps with: a script here, a command over SSH on another
// master, and the words of a failed step's log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::exec {
struct CmdResult;
}  // namespace corvane::exec

namespace corvane::recovery {

// "<out> <err> <error>" of a local command, for the log line of a failed step.
std::string outputs(const exec::CmdResult& r);

// One remote step: logs "remote <command> error <out> <err> <address> <error>" when it fails.
Status remoteStep(const exec::SshConfig& ssh, const std::string& address, const std::string& command);

// One local script run through /bin/sh; logs "<what> <out> <err> <error>" when it fails.
Status localScript(std::string_view what, const std::string& script, const std::vector<std::string>& args);

// The SSH address of a master, "<address>:22".
std::string sshTarget(std::string_view address);

// A script of the support directory (which ends in "/"), as this machine runs it.
std::string supportScript(std::string_view supportDir, std::string_view name);

// The first master of the node list that is not this machine.
std::optional<std::string> firstOtherMaster(const config::ClusterConfig& c);

}  // namespace corvane::recovery
