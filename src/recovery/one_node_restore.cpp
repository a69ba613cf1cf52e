#include "recovery/one_node_restore.hpp"

#include <openssl/evp.h>
#include <cerrno>

#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "checks/check.hpp"
#include "docker/docker.hpp"
#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "exec/ssh.hpp"
#include "lifecycle/keepalived.hpp"
#include "lifecycle/teardown.hpp"
#include "paths.hpp"
#include "recovery/etcd_manifest.hpp"
#include "recovery/member_rejoin.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_workspace.hpp"
#include "recovery/unpacked_backup.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

constexpr std::string_view kLiveCaCert = "/etc/kubernetes/pki/ca.crt";
constexpr std::string_view kMd5Command = "md5sum /etc/kubernetes/pki/ca.crt";

// The first master of the node list that is not this machine.
std::optional<std::string> firstOtherMaster(const config::ClusterConfig& c) {
  for (const std::string& node : c.Nodes) {
    if (node != c.MyIp) return node;
  }
  return std::nullopt;
}

std::string target(std::string_view address) { return std::string(address) + ":22"; }

std::string supportScript(std::string_view supportDir, std::string_view name) {
  return std::string(supportDir) + std::string(name);
}


Status localRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& archive,
                    std::string_view supportDir, std::string_view runDir, const std::string& failed,
                    const std::string& name) {
  const RestoreSettings s = settingsOf(c);
  olog::Out("local restore\n");

  if (Status st = lifecycle::KubeadmCleanUp(true); !st) {
    olog::Log(st.error().text());
    return st;
  }

  exec::CmdResult extract = exec::Run(exec::kDefaultTimeout, "/bin/sh", {supportScript(supportDir, "extract.sh"), archive});
  if (!extract.ok()) {
    olog::Log(fmt::format("local extract.sh failed:  {} {} {}", utils::FormatList(extract.out),
                          utils::FormatList(extract.err), errorText(extract.error)));
    return Fail(*extract.error);
  }

  if (Status st = docker::TryPullImage(c.Image, "/kube-proxy:" + c.ImageVersion); !st) {
    olog::Log(st.error().text());
    return st;
  }

  const std::string command =
      fmt::format("{} restoreEtcd {} {}", paths::kInstalledBinary, utils::ShellWord(name), utils::ShellWord(failed));
  olog::Out(command + "\n");
  const std::optional<std::string> healthy = firstOtherMaster(c);
  if (!healthy) {
    const std::string text = "no other master to run restoreEtcd on";
    olog::Log(text);
    return Fail(text);
  }
  exec::RemoteOutput r = exec::RemoteExecV2(ssh, target(*healthy), command);
  if (r.error) {
    olog::Log(fmt::format("remoteEtcd command failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }
  auto cluster = lastCompleteLine(r.Stdout, *healthy);
  if (!cluster) {
    olog::Log(cluster.error().text());
    return Fail(cluster.error());
  }

  if (Status st = FixEtcdManifests(*cluster, c.Nodes.size()); !st) {
    olog::Log(st.error().text());
    return st;
  }

  exec::CmdResult env = exec::Run(exec::kDefaultTimeout, "/bin/sh", {supportScript(supportDir, "envcheck.sh"), s.ipvsWord});
  if (!env.ok()) {
    olog::Log(fmt::format("local envcheck.sh fail {}", errorText(env.error)));
    return Fail(*env.error);
  }

  const checks::SystemFeature feature{
      .Ipvs = s.ipvs, .Keepalived = s.keepalived, .KeepalivedVIP = s.keepalived ? failed : std::string()};
  if (checks::RunCheck(s.mode, c.ApiBindPort, feature, true, c.SingleMaster) != 0) {
    const std::string text = "Failed local environment check";
    olog::Log(text);
    return Fail(text);
  }

  if (s.keepalived) {
    if (Status st = lifecycle::KeepAlived(runDir); !st) {
      olog::Log(fmt::format("local keepalived failed {}", st.error().text()));
      return st;
    }
  }

  olog::Out("restarting docker, kubelet now ... (this will take a while - please be patient)\n");
  exec::CmdResult restore = exec::Run(exec::kDefaultTimeout, "/bin/sh", {supportScript(supportDir, "restore.sh")});
  if (!restore.ok()) {
    olog::Log(fmt::format("restore.sh fail {} {} {}", utils::FormatList(restore.out), utils::FormatList(restore.err),
                          errorText(restore.error)));
    return Fail(*restore.error);
  }
  return Ok();
}

Status remoteRestore(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& archive,
                     std::string_view supportDir, const std::string& failed, const std::string& name,
                     const EtcdOpsFn& etcdOps) {
  const RestoreSettings s = settingsOf(c);
  const std::string R = target(failed);
  const std::string S = utils::ShellWord(supportDir);
  olog::Out("remote restore\n");

  exec::RemoteOutput r = exec::RemoteExecV2(ssh, R, fmt::format("{} down --skip", paths::kInstalledBinary));
  if (r.error) {
    olog::Log(fmt::format("remote kubeadm down error  {} {} {} {}", r.Stdout, r.Stderr, R, errorText(r.error)));
    return Fail(*r.error);
  }

  r = exec::RemoteExecV2(ssh, R, S + "extract.sh " + utils::ShellWord(archive));
  if (r.error) {
    olog::Log(fmt::format("extract.sh error  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }

  r = exec::RemoteExecV2(ssh, R,
                         fmt::format("{} docker trypull {} {}", paths::kInstalledBinary, utils::ShellWord(c.Image),
                                     utils::ShellWord("/kube-proxy:" + c.ImageVersion)));
  if (r.error) {
    olog::Log(fmt::format("docker trypull {} {}", c.Image, errorText(r.error)));
    return Fail(fmt::format("Pulling kube-proxy:{} image failed\nPlease check manually whether docker can pull image "
                            "or `docker login {}` requires on node {}\n\n{}",
                            c.ImageVersion, c.Image, failed, errorText(r.error)));
  }

  auto cluster = etcdOps(name, failed);
  if (!cluster) {
    olog::Log(fmt::format("OneNodeEtcdOps fail {}", cluster.error().text()));
    return Fail(cluster.error());
  }

  olog::Out("fixing etcd manifests ...\n");
  r = exec::RemoteExecV2(ssh, R,
                         fmt::format("{} fixEtcdYaml {} {}", paths::kInstalledBinary, utils::ShellWord(*cluster),
                                     c.Nodes.size()));
  if (r.error) {
    olog::Log(fmt::format("remote fixEtcdYaml failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }

  const std::string keepalivedOption = s.keepalived ? "--keepalived=" + utils::ShellWord(failed) : "";
  r = exec::RemoteExecV2(ssh, R,
                         fmt::format("{} dry-run {} --port={} --assume=yes {} {}", paths::kInstalledBinary, s.mode,
                                     utils::ShellWord(c.ApiBindPort), s.ipvsWord, keepalivedOption));
  if (r.error) {
    olog::Log(fmt::format("remote restore.sh failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }

  if (s.keepalived) {
    r = exec::RemoteExecV2(ssh, R, fmt::format("{} -k", paths::kInstalledBinary));
    if (r.error) {
      olog::Log(fmt::format("remote keepalived failed:  {} {} {} {}", r.Stdout, r.Stderr, R, errorText(r.error)));
      return Fail(*r.error);
    }
  }

  olog::Out(fmt::format("restarting docker, kubelet at node {} ... (this will take a while - please be patient)\n",
                        failed));
  r = exec::RemoteExecV2(ssh, R, S + "restore.sh");
  if (r.error) {
    olog::Log(fmt::format("remote restore.sh failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
    return Fail(*r.error);
  }
  return Ok();
}

}  // namespace

Result<std::string> md5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5: digest unavailable");
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1) return Fail("md5: update failed");
  }
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, utils::ErrnoText(errno)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("md5: final failed");
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> lastCompleteLine(std::string_view out, std::string_view node) {
  const std::vector<std::string> pieces = utils::Split(out, "\n");
  if (pieces.size() < 2 || utils::TrimSpace(pieces[pieces.size() - 2]).empty()) {
    return Fail(fmt::format("no cluster string in the output of restoreEtcd on {}", node));
  }
  return utils::TrimSpace(pieces[pieces.size() - 2]);
}

Result<std::string> getEtcdName(const std::string& masterDir) {
  const std::string path = masterDir + "/kubeadm/etcdname";
  auto text = utils::ReadWholeFile(path);
  if (!text) {
    olog::Log(fmt::format("ReadFile error {} {}", path, text.error().text()));
    return Fail(text.error());
  }
  return utils::TrimSpace(*text);
}

Status verifyRestoreFile(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& failed,
                         const std::string& masterDir) {
  std::string reference;
  if (failed == c.MyIp) {
    if (const std::optional<std::string> other = firstOtherMaster(c)) {
      exec::RemoteOutput r = exec::RemoteExecV2(ssh, target(*other), kMd5Command);
      if (r.error) {
        olog::Log(fmt::format("remote md5sum failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
        return Fail(*r.error);
      }
      reference = utils::TrimSpace(r.Stdout);
      const std::string suffix = "  " + std::string(kLiveCaCert);
      if (reference.ends_with(suffix)) reference.resize(reference.size() - suffix.size());
    }
  } else {
    auto live = md5File(std::string(kLiveCaCert));
    if (!live) {
      olog::Log(live.error().text());
      return Fail(live.error());
    }
    reference = *live;
  }
  olog::Out(fmt::format("MD5SUM: {}\n", reference));

  auto backup = md5File(masterDir + "/kubernetes/pki/ca.crt");
  if (!backup) {
    olog::Log(backup.error().text());
    return Fail(backup.error());
  }
  olog::Out(fmt::format("(CALC) MD5SUM: {}\n(CALC) MD5SUM BACKUP: {}\n", *backup, reference));
  if (*backup != reference) {
    const std::string text = "MD5SUM of ca.crt from backup file is different";
    olog::Log(text);
    return Fail(text);
  }
  return Ok();
}

Result<std::string> OneNodeEtcdOps(const std::string& name, const std::string& addr) {
  // An empty address is contained in every peer URL: the first member would be taken for the old one.
  if (name.empty() || addr.empty()) {
    const std::string text = fmt::format("restoreEtcd needs a member name and an address, got [{}] [{}]", name, addr);
    olog::Log(text);
    return Fail(text);
  }
  auto api = etcd::NewEtcdAPI();
  if (!api) {
    olog::Log(fmt::format("NewEtcdAPI() failed {}", api.error().text()));
    return Fail(api.error());
  }
  auto cluster = api->GetEtcdClusterStr(name);
  if (!cluster) {
    olog::Log(fmt::format("GetEtcdClusterStr() failed {}", cluster.error().text()));
    return Fail(cluster.error());
  }
  if (Status st = api->ReAddMember(addr); !st) {
    olog::Log(fmt::format("ReAddMember() failed {}", st.error().text()));
    return Fail(st.error());
  }
  return *cluster;
}

namespace {

// The steps of oneNodeRestore once the master's archive was found among the unpacked backup's.
Status restoreFromUnpacked(const config::ClusterConfig& config, const exec::SshConfig& ssh,
                           const std::string& nodeArchive, const std::string& masterDir, std::string_view supportDir,
                           std::string_view runDir, const std::string& failed, const EtcdOpsFn& etcdOps,
                           const RejoinFn& awaitRejoin) {
  auto name = getEtcdName(masterDir);
  if (!name) {
    olog::Log(name.error().text());
    return Fail(name.error());
  }
  // An empty word would vanish from the remote command lines built below; refused before anything is
  // torn down.
  if (name->empty()) {
    const std::string text = fmt::format("the etcd member name in {} is empty", nodeArchive);
    olog::Log(text);
    return Fail(text);
  }
  if (Status st = verifyRestoreFile(config, ssh, failed, masterDir); !st) {
    olog::Log(st.error().text());
    return st;
  }
  if (failed == config.MyIp) {
    TRY_STATUS(localRestore(config, ssh, nodeArchive, supportDir, runDir, failed, *name));
    // localRestore has failed already when there is no other master.
    return awaitRejoin(firstOtherMaster(config).value_or("") + ":2379", failed);
  }
  // The failed master gets its node archive in a restore directory of its own, under its restore lock,
  // before anything there is torn down; the directory goes once the member has rejoined.
  auto remote = RemoteWorkspace::Open(ssh, failed);
  if (!remote) return Fail(remote.error());
  bool succeeded = false;
  struct CloseRemote {
    const exec::SshConfig& ssh;
    RemoteWorkspace& ws;
    const bool& succeeded;
    ~CloseRemote() { ws.Close(ssh, succeeded); }
  } closer{ssh, *remote, succeeded};
  const std::string fileName = nodeArchive.substr(nodeArchive.rfind('/') + 1);
  const exec::ConfFiles file{.FromFilename = fileName,
                             .FromDir = nodeArchive.substr(0, nodeArchive.size() - fileName.size()),
                             .ToDir = remote->dir(),
                             .ToFilename = fileName,
                             .FileMode = 0600};
  if (Status st = exec::CopyFilesToRemote(ssh, target(failed), {file}); !st) {
    olog::Log(fmt::format("sending {} to {} failed: {}", nodeArchive, failed, st.error().text()));
    return st;
  }
  TRY_STATUS(remoteRestore(config, ssh, remote->dir() + fileName, supportDir, failed, *name, etcdOps));
  TRY_STATUS(awaitRejoin(std::string(etcd::kClientEndpoint), failed));
  succeeded = true;
  return Ok();
}

}  // namespace

Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed) {
  const RejoinFn awaitRejoin = [](const std::string& viewpoint, const std::string& member) -> Status {
    auto tls = etcd::CheckEtcdTLSFiles();
    if (!tls) return Fail(tls.error());
    return WaitForRejoin(etcd::DialEtcd, *tls, viewpoint, member);
  };
  return oneNodeRestore(config, ssh, backup, supportDir, runDir, failed, OneNodeEtcdOps, awaitRejoin);
}

Status oneNodeRestore(const config::ClusterConfig& config, const exec::SshConfig& ssh, const UnpackedBackup& backup,
                      std::string_view supportDir, std::string_view runDir, const std::string& failed,
                      const EtcdOpsFn& etcdOps, const RejoinFn& awaitRejoin) {
  const auto nodeArchive = backup.nodeArchives.find(failed);
  if (nodeArchive == backup.nodeArchives.end()) {
    const std::string text = fmt::format("restore file of this node {} is not found in {}", failed, backup.archive);
    olog::Log(text);
    return Fail(text);
  }
  olog::Out("file to be restored from: " + nodeArchive->second + "\n");
  return restoreFromUnpacked(config, ssh, nodeArchive->second, MasterDir(backup, failed), supportDir, runDir, failed,
                             etcdOps, awaitRejoin);
}

}  // namespace corvane::recovery
