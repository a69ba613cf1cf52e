/*
 * Builds the hooks the backup and restore commands use outside tests, wiring each one to its
 * subsystem call. Most hooks forward directly. etcdFullRestore opens a new etcd handle on every
 * call and then restores, logging and returning the first error. The confirmation stream is
 * standard input.
 */
#include "recovery/dr_hooks.hpp"

#include <iostream>

#include "checks/check.hpp"
#include "etcd/etcdcli.hpp"
#include "console/log.hpp"
#include "lifecycle/keepalived.hpp"
#include "recovery/etcd_full_restore.hpp"
#include "lifecycle/teardown.hpp"
#include "recovery/one_node_restore.hpp"
#include "recovery/sanity.hpp"

namespace corvane::recovery {

DrHooks ProductDrHooks() {
  DrHooks h;
  h.newEtcdAPI = etcd::NewEtcdAPI;
  h.checkSanity = CheckSanity;
  // The handle is made inside the hook, so a failure to reach etcd surfaces as this hook's error.
  h.etcdFullRestore = [](const std::string& addr, const std::string& snapshot) -> Status {
    auto api = etcd::NewEtcdAPI();
    if (!api) {
      olog::Log(api.error().text());
      return Fail(api.error());
    }
    if (Status st = etcd::EtcdFullRestore(*api, addr, snapshot); !st) {
      olog::Log(st.error().text());
      return st;
    }
    return Ok();
  };
  h.cleanUp = [] { return lifecycle::KubeadmCleanUp(true); };
  h.runCheck = [](std::string_view mode, std::string_view port, const checks::SystemFeature& f, bool fix,
                  bool single) { return checks::RunCheck(mode, port, f, fix, single); };
  h.keepAlived = [](std::string_view runDir) { return lifecycle::KeepAlived(runDir); };
  h.oneNodeRestore = [](const config::ClusterConfig& c, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                        std::string_view supportDir, std::string_view runDir, const std::string& failed) {
    return oneNodeRestore(c, ssh, backup, supportDir, runDir, failed);
  };
  h.trialRestore = etcd::TrialRestore;
  // std::cin lives as long as the program, so the pointer stays valid wherever the hooks are
  // copied.
  h.in = &std::cin;
  return h;
}

}  // namespace corvane::recovery
