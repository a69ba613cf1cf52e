/*
 * Builds the Commands table that Dispatch consults, binding each command word to its subsystem's
 * entry point. Capture-free lambdas adapt entry points whose signatures differ from Handler: they
 * fix the run and support directories, ignore the words, or reshape them into typed arguments.
 * Words not mapped here stay unset, and Dispatch reports them as unavailable.
 */
#include "cli/commands.hpp"

#include "release/image_command.hpp"
#include "certs/certs_command.hpp"
#include "addons/addon_command.hpp"
#include "checks/check.hpp"
#include "docker/docker.hpp"
#include "recovery/etcd_command.hpp"
#include "cli/usage.hpp"
#include "kube/kube_api.hpp"
#include "console/output.hpp"
#include "lifecycle/join.hpp"
#include "lifecycle/keepalived.hpp"
#include "lifecycle/teardown.hpp"
#include "lifecycle/up_command.hpp"
#include "paths.hpp"
#include "recovery/backup_verify.hpp"
#include "recovery/dr_command.hpp"
#include "recovery/etcd_manifest.hpp"
#include "recovery/member_readd.hpp"
#include "registry/registry_command.hpp"
#include "upgrade/plan_probe.hpp"
#include "upgrade/update_command.hpp"
#include "util/strings.hpp"

namespace corvane::cli {

// Each subsystem connects its command words here, one assignment per word.
Commands ProductCommands() {
  Commands c;
  c.image = release::HandleImage;
  c.docker = docker::HandleDocker;
  c.etcd = etcd::HandleEtcdCliOps;
  c.kube = [](const Words&) { return kube::TestKube(); };
  c.registry = [](const Words& w) { return registry::RegistryCommand(w, usageExit); };
  c.up = lifecycle::handleUp;
  c.dr = [](const Words& w) { return recovery::HandleDR(w, paths::kRunDir, paths::kSupportDir); };
  c.update = [](const Words& w) { return upgrade::handleUpdate(w); };
  c.update_plan = upgrade::handleUpdatePlan;
  c.addon = [](const Words& w) { return addons::handleAddon(w); };
  // Dispatch passes the words after "down", so w is either empty or exactly {"--skip"}; the flag
  // is true only in the second case.
  c.down = [](const Words& w) { return lifecycle::KubeadmCleanUp(!w.empty() && w[0] == "--skip"); };
  c.join = [](const Words& w) { return lifecycle::HandleClient(w, paths::kSupportDir, paths::kRunDir); };
  c.keepalived = [](const Words&) { return lifecycle::KeepAlived(paths::kRunDir); };
  // The options are built with designated initializers, which C++ requires in the declaration
  // order of the options type. The result is RunCheck's failed-check count, which Dispatch turns
  // into a warning.
  c.dry_run = [](const DryRunOptions& o) -> Result<int> {
    return checks::RunCheck(o.node_type, o.port, {.Ipvs = o.ipvs, .Keepalived = o.keepalived, .KeepalivedVIP = o.vip},
                            o.assume, false);
  };
  c.certs = certs::HandleCerts;
  c.verify = [](const Words& w) { return recovery::HandleVerify(w, recovery::ProductVerifyOptions()); };
  c.restore_etcd = [](const Words& w) -> Status {
    // w.at(0) and w.at(1) are the two words Dispatch copies after "restoreEtcd". The recovered
    // cluster text is printed followed by a line end.
    TRY_ASSIGN(std::string cluster, recovery::OneNodeEtcdOps(w.at(0), w.at(1)));
    olog::Out(cluster + "\n");
    return Ok();
  };
  c.fix_etcd_yaml = [](const Words& w) -> Status {
    long long masters = 0;
    // The master count must parse as an integer and be non-negative before the cast to size_t, so
    // "-1" is rejected instead of wrapping to a huge count.
    if (!utils::ParseInt(w.at(1), masters) || masters < 0) {
      return Fail("invalid number of masters " + utils::Quote(w.at(1)));
    }
    return recovery::FixEtcdManifests(w.at(0), static_cast<std::size_t>(masters));
  };
  return c;
}

}  // namespace corvane::cli
