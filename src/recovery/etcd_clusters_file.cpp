/*
 * Writes the etcd member list from GetEtcdClusterStr as the etcd-clusters file in the run
 * directory of this node and every other node. Nothing is done when the local file exists or when
 * stat fails for any reason other than ENOENT. A list with a nameless member is refused. Otherwise
 * the list is written under a temporary name, copied to each other node and renamed there, and
 * renamed locally last. Errors are logged and returned, and the local temporary file is removed on
 * failure.
 */
#include "recovery/etcd_clusters_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

constexpr std::string_view kFileName = "etcd-clusters";
constexpr std::string_view kTempName = ".etcd-clusters.new";

// A member listed without a name would found a cluster under an empty name on restore.
Status checkNames(const std::string& cluster) {
  // Each comma-separated entry must have a name before "=": "a=x,=y" fails naming "y", and an
  // entry with no "=" fails naming the whole entry.
  for (const std::string& entry : utils::Split(cluster, ",")) {
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos) {
      return Fail(fmt::format("etcd member {} has no name (added but never started); etcd-clusters not written",
                              eq == 0 ? entry.substr(1) : entry));
    }
  }
  return Ok();
}

Status writeFile(const std::string& path, std::string_view content) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  std::size_t done = 0;
  int error = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried with the same remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write returning 0 would loop forever, so it is treated as EIO.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The open mode is reduced by the umask; fchmod sets 0644 exactly.
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  // A close error is reported only when no earlier error was.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return Fail(fmt::format("write {}: {}", path, utils::ErrnoText(error)));
  }
  return Ok();
}

}  // namespace

Status createEtcdClustersFile(etcd::EtcdAPI& api, const config::ClusterConfig& config, const exec::SshConfig& ssh,
                              std::string_view runDir) {
  const std::string dir(runDir);
  const std::string target = dir + std::string(kFileName);
  struct stat st{};
  // Any stat result other than ENOENT counts as the file being there.
  if (::stat(target.c_str(), &st) == 0 || errno != ENOENT) {
    olog::Out("[INFO] file etcd-clusters exist\n");
    return Ok();
  }
  TRY_ASSIGN(const std::string cluster, api.GetEtcdClusterStr(""));
  if (Status named = checkNames(cluster); !named) {
    olog::Log(named.error().text());
    return named;
  }
  olog::Out(fmt::format("[INFO] Creating etcd-clusters file: {}\n", cluster));

  const std::string temp = dir + std::string(kTempName);
  if (Status w = writeFile(temp, cluster); !w) {
    olog::Log(w.error().text());
    return w;
  }
  // On each master too the file appears only whole: it is copied under the temporary name and renamed
  // there, so a copy that breaks off leaves nothing a restore would read or a later backup would keep.
  const std::string rename = fmt::format("mv -f {} {}", utils::ShellWord(temp), utils::ShellWord(target));
  for (const std::string& node : config.Nodes) {
    // This node receives the file through the final local rename, not over SSH.
    if (node == config.MyIp) continue;
    const std::string address = node + ":22";
    olog::Out(fmt::format("sending file to {}\n", address));
    const std::vector<exec::ConfFiles> files{{.FromFilename = std::string(kTempName),
                                              .FromDir = dir,
                                              .ToDir = dir,
                                              .ToFilename = std::string(kTempName),
                                              .FileMode = 0644}};
    if (Status c = exec::CopyFilesToRemote(ssh, address, files); !c) {
      olog::Log(c.error().text());
      ::unlink(temp.c_str());
      return c;
    }
    if (exec::RemoteOutput r = exec::RemoteExecV2(ssh, address, rename); r.error) {
      olog::Log(fmt::format("{} on {}: {} {} {}", rename, address, r.Stdout, r.Stderr, r.error->text()));
      ::unlink(temp.c_str());
      return Fail(*r.error);
    }
  }
  // The local file appears only after every other node has its copy. Because the existence check
  // at the top is local, a run that failed earlier is attempted again in full.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string text = fmt::format("rename {} {}: {}", temp, target, utils::ErrnoText(errno));
    olog::Log(text);
    ::unlink(temp.c_str());
    return Fail(text);
  }
  return Ok();
}

}  // namespace corvane::recovery
