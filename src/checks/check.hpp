// The node check suite: firewall ports and masquerading, IPVS kernel modules, the keepalived package and
// the VRRP firewall rule, SELinux, the firewalld and docker services, and a few kernel and iptables
// settings.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "console/message.hpp"
#include "exec/ssh_fwd.hpp"
#include "util/error.hpp"

namespace corvane::checks {

// The optional features a node is checked for.
struct SystemFeature {
  bool Ipvs = false;          // IPVS kernel modules and ports
  bool Keepalived = false;    // the keepalived package, the VRRP rule and non-local binding
  std::string KeepalivedVIP;  // an address on the interface that carries VRRP
};

// The accumulator of one run: every failure is logged at "ERROR", appended to TerminalCmdErrors and
// counted in ReturnCode; nothing reaches the terminal until PrintAllTerminalCmdErrors.
struct SystemCheck {
  std::vector<olog::Msg> TerminalCmdErrors;
  int ReturnCode = 0;

  // Checks the ports of the node (port 0: a node without API server) and masquerading; with assume,
  // closed ports are opened instead of reported. Skipped, with a printed yellow warning that is not
  // counted, when firewalld is not active.
  void FirewallRule(int port, bool ipvs, bool assume, bool singleMaster);
  // No error when firewalld is not active or masquerading is on (or was turned on with assume);
  // "Failed to query masquerade" on a time-out, "Failed to do --add-masquerade <error>" when turning it
  // on fails, and, without assume, the recorded reason "Masquerading is required for flannel to run
  // properly" as the error.
  Status Masquerade(bool assume);
  // Records every IPVS module that lsmod does not list (or lsmod's failure).
  void KernelModule();
  // No error when firewalld is not active or either direct chain lists the VRRP rule, or when assume
  // added the four rules. Otherwise the interface look-up error, the first failing firewall-cmd's
  // error, or (without assume, after recording the fix-up commands) "Missing iptables rule for
  // keepalived".
  Status KeepalivedRule(std::string_view address, bool assume);
  // Records "keepalived is not installed; it is required to hold the virtual IP address" with the fix-up
  // "yum install -y keepalived" when "rpm -q keepalived" fails (rpm's answer goes to the log). Nothing is
  // installed, whatever assume says.
  void KeepalivedPackage();
  // Records an "Enforcing" answer of getenforce (or its failure).
  void Selinux();
  // Records an active firewalld that is not running. assume is not used.
  void Firewalld(bool assume);
  // Records a docker unit that is not active, or active but not enabled. assume is not used.
  void Dockerd(bool assume);
  // Sets the FORWARD policy and loads the Kubernetes sysctl file, plus non-local binding with
  // Keepalived; records each failure and goes on.
  void FixEnvExtra(const SystemFeature& feature);
  // Runs "yum list installed corvane" on the node ("address:22") through exec::RemoteExecV2 with the
  // caller's SSH settings (so with its deadlines and retries). When that fails, records
  // the failure and then "Invalid system configurations" with the fix-up "yum install
  // corvane-<local version>.el7". Returns an error only when the local version cannot be read (rpm's
  // error, after its failure line; the caller ends the command with it).
  Status RemoteCorvaneVersion(const exec::SshConfig& config, const std::string& node);
  // Prints every recorded message at "ERROR", in order.
  void PrintAllTerminalCmdErrors();

  // Records one failure.
  void record(std::string type, std::string reason, std::optional<std::vector<std::string>> cmds = std::nullopt,
              std::source_location loc = std::source_location::current());
};

// Runs the suite for a node type ("master", "ha-master", "worker", "client") with the API port text,
// prints the findings and the verdict line, and returns the number of recorded failures.
int RunCheck(std::string_view nodeType, std::string_view port, const SystemFeature& feature, bool assume,
             bool singleMaster);

// Checks a kernel release (the output of "uname -r") against 4.14.35. Returns no error, or (logged at
// "ERROR") an error whose text is the "kernelVersion" message at "ERROR": the minimum-version message,
// or "failed to parse kernel version: <piece>, <reason>" for a release that does not start with at least
// two dotted numbers.
Status CheckKernelVersion(std::string_view release);

}  // namespace corvane::checks
