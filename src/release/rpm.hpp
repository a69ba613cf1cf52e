// Versions of installed packages, on this node (rpm, yum) and on the other masters.
//
// A version-release text is the package's version and release without name, distribution tag and
// architecture: kubeadm-1.12.10-1.0.10.el7.x86_64 gives 1.12.10-1.0.10.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::release {

// The version-release in one line of rpm output for the package name: the line trimmed, a leading
// "<name>-" removed, then everything before the "." that precedes the first "el7". Fails, naming the text,
// when there is no such ".el7" after a non-empty version (a package of another distribution).
Result<std::string> getNumericVersion(std::string_view line, std::string_view name);

// The installed version-release of name ("rpm -q <name>"). When rpm fails, prints
// "Failed to get the version of  <name> [out] [err] <error>" and returns rpm's error unchanged.
Result<std::string> getRPMVersion(std::string_view name);

// The version piece (before the first "-") of getRPMVersion; its error is logged and returned.
Result<std::string> GetMajorVersion(std::string_view name);

// The version-release of name on the node at host_port ("rpm -q <name>" run there through
// exec::RemoteExecV2 with config, so with its deadlines and retries). Error
// "Error geting remote rom version, %s, %s" (the error text, the remote error output); a remote answer
// without a ".el7" version fails as getNumericVersion does.
Result<std::string> getRemoteRpmVersion(const exec::SshConfig& config, const std::string& host_port,
                                        std::string_view name);

// The masters a version check walks: every node address of the cluster, this node's own address, and
// whether the cluster has a single master.
struct MasterSet {
  std::vector<std::string> Nodes;
  std::string MyIp;
  bool SingleMaster = false;
};

// Checks that every other master (port 22) has the same version-release of name as this node; a single
// master checks nothing. Errors: "Failed to get %s version on the local node: %s",
// "Version of %s is not same on remote node %s" (a node that cannot be asked counts as different).
Status MatchRemoteVersion(std::string_view name, const MasterSet& masters, const exec::SshConfig& config);

// Whether version of name is installed ("yum list installed <name>-<version>"). false without error when
// yum answers "No matching Packages"; any other failure gives
// "Failure when calling yum. Error: %s StdErr: %v %v".
Result<bool> isRpmInstalled(std::string_view name, std::string_view version);

}  // namespace corvane::release
