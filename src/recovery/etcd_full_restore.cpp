#include "recovery/etcd_full_restore.hpp"

#include <string_view>

#include <fmt/format.h>

#include "console/log.hpp"
#include "docker/docker.hpp"
#include "etcd/etcdcli.hpp"
#include "util/strings.hpp"

namespace corvane::etcd {

Status EtcdFullRestore(EtcdAPI& api, const std::string& addr, const std::string& snapshot) {
  if (!api.dockerCli) return Fail("etcd full restore needs an engine client");
  // The command empties the data directory before it moves the restored one in: a value missing from
  // it must stop the restore before the container starts.
  auto refuse = [&](std::string_view what) {
    const std::string text = fmt::format("etcd full restore of {}: {}", addr, what);
    olog::Log(text);
    return Fail(text);
  };
  if (addr.empty()) return refuse("no address");
  if (utils::TrimSpace(utils::ReplaceAll(api.name, "name=", "")).empty()) {
    return refuse(fmt::format("no member name in {}", paths::kEtcdManifest));
  }
  // The container sees the host's /tmp and nothing else of it.
  if (!snapshot.starts_with("/tmp/") || snapshot.find("/../") != std::string::npos || snapshot.ends_with("/")) {
    return refuse(fmt::format("the snapshot {} is not a file under /tmp/", snapshot));
  }
  if (Status st = api.dockerCli->PullImage(api.image + api.imageVersion); !st) {
    olog::Log(st.error().text());
    return st;
  }
  auto cluster = api.GetEtcdClusterStr(addr);
  if (!cluster) {
    olog::Log(cluster.error().text());
    return Fail(cluster.error());
  }
  if (utils::TrimSpace(*cluster).empty()) return refuse("the cluster string is empty");
  const std::string cmd = EtcdRestoreCommand(api.name, *cluster, addr, snapshot);
  auto run = api.dockerCli->DockerRun(false, api.imageRepo + api.image + api.imageVersion,
                                  {std::string(paths::kEtcdDataDir) + ":" + std::string(paths::kEtcdDataDir), "/tmp:/tmp"},
                                  {"/bin/sh", "-c", cmd});
  if (!run) {
    olog::Log(run.error().text());
    return Fail(run.error());
  }
  return Ok();
}

std::string EtcdRestoreCommand(const std::string& name, std::string cluster, const std::string& addr,
                               const std::string& snapshot) {
  using utils::ShellWord;
  if (cluster.ends_with('\n')) cluster.pop_back();
  // Each value is one word whatever it holds; the glob after the member's directory stays unquoted.
  return "ETCDCTL_API=3 etcdctl snapshot restore " + ShellWord(snapshot) + " " +
         ShellWord("--" + name) + " " + ShellWord("--initial-cluster=" + cluster) + " " +
         ShellWord("--initial-advertise-peer-urls=" + PeerURL(addr)) + " && rm -rf /var/lib/etcd/* && mv " +
         ShellWord(utils::ReplaceAll(name, "name=", "") + ".etcd") + "/* /var/lib/etcd/";
}

}  // namespace corvane::etcd
