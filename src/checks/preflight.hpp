// The cluster pre-flight before master set-up: every node of the cluster, one after the other, is checked
// (this node with the node check suite, the others over SSH with their own dry-run), must carry the
// same version of the tool's package, and must be able to pull the release's kube-proxy image.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::checks {

// Checks every address of config.Nodes in order and stops at the first node that is not ready: first the
// "corvane" package version on all masters (release::MatchRemoteVersion; skipped for a single master),
// then per node "[INFO system] Checking <address>", the node's steps and either "[INFO system]
// Successfully validated node <address>" or "[ERROR system] Node Validation failed. Please fix the
// environment on <address>" with the error "Please fix the environment on node: <address>".
// The node whose address is config.MyIp runs RunCheck ("master" for a single master, else "ha-master"),
// with assume the installed "envcheck.sh" under supportDir, with CoreDNS the kernel check, and pulls
// "<Image>/kube-proxy:<ImageVersion>" through the local engine. Every other node ("<address>:22",
// exec::RemoteExecV2 with ssh) must have the package installed ("Failed to validate remote corvane
// version"), runs "/usr/bin/corvane dry-run ha-master ...", with assume the envcheck script (whose output
// then gives the verdict), with CoreDNS "uname -r", and "/usr/bin/corvane docker trypull"; a failed pull
// gives "Pulling kube-proxy:<ImageVersion> image failed\nPlease check if image exists or `docker login
// <Image>` required on node <address>\n". A node is ready when its verdict text contains "Successfully
// validated system settings" or "status 0". Step errors are logged and returned; nothing is undone.
Status RunSanityCheck(const config::ClusterConfig& config, const exec::SshConfig& ssh, bool assume,
                      std::string_view supportDir);

// The remote dry-run command line for the node at address, with this process's DEBUG and TERM values
// (empty when unset): "DEBUG=<debug> TERM=<term> /usr/bin/corvane dry-run ha-master --port=<ApiBindPort>
// --assume=yes|no[ ipvs][ --keepalived=<address>]". Every value taken from the environment or the cluster
// description passes through utils::ShellWord, so the remote shell sees it as one word and nothing more.
std::string remoteDryRunCommand(const config::ClusterConfig& config, std::string_view address, bool assume);

}  // namespace corvane::checks
