/*
 * Removes a node's cluster state in a fixed order: kubeadm reset, then the cluster network
 * interfaces, then the virtual-IP route, then the state directories. The route step reads the
 * cluster description from the run directory, so it must run before that directory is deleted.
 * Each step stops at its first failure, leaving the later steps undone.
 */
#include "lifecycle/teardown.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "config/node_layout.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/logged.hpp"

namespace corvane::lifecycle {
namespace {

constexpr std::array<std::string_view, 3> kClusterInterfaces = {"flannel.1", "cni0", "kube-ipvs0"};

// Runs one host command; its failure is logged and returned.
Status RunStep(std::string_view command, const std::vector<std::string>& args) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, command, args);
  if (!r.ok()) return Fail(utils::Logged(*r.error));
  return Ok();
}

// The one-byte answer to the confirmation: true to go on.
Result<bool> Confirmed(std::istream& in) {
  olog::Out("[WARNING] This operation will clean up all kubernetes installations on this node\n");
  olog::Out("press [y] to continue ...\n");
  char answer = 0;
  // errno is cleared first, so a failed read that does not set errno reports "EOF" instead of a
  // stale error.
  errno = 0;
  if (!in.get(answer)) {
    int e = errno;
    return Fail(utils::Logged(Error(in.eof() || e == 0 ? "EOF" : "read /dev/stdin: " + utils::ErrnoText(e))));
  }
  // Only the first byte counts: "yes" proceeds, while "Y" or a bare newline cancels.
  return answer == 'y';
}

bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// The virtual-IP route step, driven by the run directory's copy of the cluster description.
Status RemoveRecordedVipRoute() {
  const std::string description = config::NodeLayout().description();
  // With no description there is no recorded virtual IP, so this step succeeds with nothing to do.
  if (!Exists(description)) return Ok();
  auto record = config::ReadHaConfigYaml(description);
  if (!record) return Fail(utils::Logged(record.error()));
  // An external load balancer means no route was added for the virtual IP, so none is removed.
  if (record->VipIp.empty() || !record->LoadBalancer.empty()) return Ok();
  return removeVipRoute(record->VipIp);
}

Status RemoveDirectory(std::string_view path) {
  olog::Out(fmt::format("[INFO] Removing directory {}\n", path));
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  // remove_all on a missing path reports no error, so absent directories pass.
  if (ec) return Fail(utils::Logged(Error(fmt::format("remove {}: {}", path, utils::ErrnoText(ec.value())))));
  return Ok();
}

}  // namespace

Status removeClusterInterfaces(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    bool ours = false;
    // Only exact matches with the three cluster interface names count; "cni0.1" or "eth0" are
    // skipped.
    for (std::string_view c : kClusterInterfaces) ours = ours || name == c;
    if (!ours) continue;
    olog::Out(fmt::format("[INFO] Removing interface {}\n", name));
    TRY_STATUS(RunStep(paths::kIpBinary, {"link", "del", name}));
  }
  return Ok();
}

bool hasRouteTo(const std::vector<std::string>& routes, std::string_view address) {
  // An empty address never matches, so no "ip route del" ever runs without an address.
  if (address.empty()) return false;
  const std::string host(address);
  for (const std::string& line : routes) {
    std::string trimmed = utils::TrimSpace(line);
    std::string destination = trimmed.substr(0, trimmed.find_first_of(" \t"));
    if (destination == host || destination == host + "/32") return true;
  }
  return false;
}

Status removeVipRoute(std::string_view address) {
  exec::CmdResult listed = exec::Run(exec::kDefaultTimeout, paths::kIpBinary, {"route"});
  if (!listed.ok()) return Fail(utils::Logged(*listed.error));
  if (!hasRouteTo(listed.out, address)) return Ok();
  return RunStep(paths::kIpBinary, {"route", "del", std::string(address)});
}

Status KubeadmCleanUp(bool skipConfirmation) { return KubeadmCleanUp(skipConfirmation, std::cin); }

Status KubeadmCleanUp(bool skipConfirmation, std::istream& in) {
  if (!skipConfirmation) {
    TRY_ASSIGN(bool go_on, Confirmed(in));
    if (!go_on) {
      olog::Out("Canceled\n");
      return Ok();
    }
  }

  TRY_STATUS(RunStep("kubeadm", {"reset", "--force"}));

  // Any interface not created by a cluster is left alone by removeClusterInterfaces.
  auto ifaces = net::ListInterfaces();
  if (!ifaces) return Fail(utils::Logged(ifaces.error()));
  std::vector<std::string> names;
  for (const net::InterfaceAddrs& i : *ifaces) names.push_back(i.name);
  TRY_STATUS(removeClusterInterfaces(names));

  TRY_STATUS(RemoveRecordedVipRoute());

  // The run directory comes last because RemoveRecordedVipRoute has already read the description
  // from it.
  for (std::string_view dir : {paths::kCniStateDir, paths::kEtcdDataDir, paths::kKubernetesConfDir, paths::kRunDir}) {
    TRY_STATUS(RemoveDirectory(dir));
  }
  return Ok();
}

}  // namespace corvane::lifecycle
