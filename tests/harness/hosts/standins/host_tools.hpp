// Stand-ins for the node's host tools (systemctl, firewall-cmd, firewall-offline-cmd, iptables, sysctl,
// lsmod, modprobe, swapoff, getenforce, rpm, yum), installed in the node's /usr/sbin (so also reached as /sbin/iptables and
// /sbin/sysctl). Each records its call in a calls log and answers from a state directory on the node,
// which the setters below write; changes the product makes (opened ports, masquerading, direct rules,
// sysctl settings) land in the same files. Set the state before running the binary.
//
// State layout:
//   units/<unit>        systemctl show answer (four "Key=value" lines); missing: a not-found unit
//   fw/ports            ports open in the running firewall, one "port/proto" per line (what --query-port reads)
//   fw/ports.permanent  ports added with --permanent
//   fw/masquerade       present: --query-masquerade answers yes; fw/masquerade.permanent: added persistently
//   fw/direct           every direct rule added, one argument line each
//   iptables/<chain>    rule lines listed by "iptables -L <chain>"; iptables/policy: "-P" calls
//   sysctl              settings written with "sysctl -w"
//   modules             loaded kernel modules, one per line (lsmod lists them, modprobe adds to them)
//   selinux             getenforce answer (default "Permissive")
//   rpm/<name>          the installed package's full rpm name; missing: not installed ("yum install NAME-V-R.el7"
//                       installs NAME-V-R.el7.x86_64)
//   repo/<name>         the full rpm names of the package the repositories offer, one per line: what
//                       "yum list [all|available] SPEC..." lists besides the installed ones, matched as yum
//                       3.4 matches specs ("kubelet-1.13.5-1.0.2.el7" matches name-version-release); a
//                       list that matches nothing fails with "Error: No matching Packages to list"
//   services/<unit>     an executable that carries out systemctl's action on the unit (start, stop, restart,
//                       enable, ...), given the action word; missing: the action is only recorded
//   fail/<tool>         substrings, one per line: a call whose arguments contain one fails (stderr, status 1);
//                       firewall-offline-cmd uses fail/firewall-cmd
//   on-call             an executable run by every call once it is recorded, given the call's words; when it
//                       fails, the call fails (status 1) without acting
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/hosts/sandbox.hpp"

namespace corvane::testing {

class HostTools {
 public:
  // Installs every stand-in into the sandbox.
  explicit HostTools(const Sandbox& box);

  // Every stand-in call so far, in order, as "name arg1 arg2 ..."; a tool run by its full path
  // ("/sbin/iptables") is recorded under that path.
  std::vector<std::string> Calls() const;

  // A node that passes every check: firewalld and docker active, running and enabled; every port of an
  // HA master with the API port 6443 and of IPVS open; masquerading on; the IPVS modules loaded;
  // SELinux permissive; /etc/sysctl.d/k8s.conf present; the keepalived package installed.
  void Healthy() const;

  void SetUnit(std::string_view unit, std::string_view active, std::string_view sub, std::string_view enabled) const;
  void SetOpenPorts(const std::vector<std::string>& ports) const;
  void SetMasquerade(bool on) const;
  void SetModules(const std::vector<std::string>& modules) const;
  void SetSelinux(std::string_view mode) const;
  void SetChain(std::string_view chain, std::string_view rules) const;
  void SetPackage(std::string_view name, std::string_view rpm_name) const;
  // The full rpm names ("kubelet-1.13.5-1.0.2.el7.x86_64") the repositories offer for the package.
  void SetAvailable(std::string_view name, const std::vector<std::string>& rpm_names) const;
  // The package is not installed (rpm -q fails for it).
  void RemovePackage(std::string_view name) const;
  // Makes calls of tool whose argument line contains substring fail.
  void FailOn(std::string_view tool, std::string_view substring) const;

  // A state file's content ("" when missing), and whether it exists.
  std::string State(std::string_view rel) const;
  bool HasState(std::string_view rel) const;
  void WriteState(std::string_view rel, std::string_view content) const;

 private:
  std::string StatePath(std::string_view rel) const;

  const Sandbox& box_;
};

}  // namespace corvane::testing
