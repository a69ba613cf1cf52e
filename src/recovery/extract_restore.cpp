/*
 * Handles this node's share of an unpacked backup. ownArchiveAddress finds which node archive
 * belongs to this machine. readArchivedDescription uses that address to unpack the node archive
 * and its nested kubeadm archive inside the backup's directory and read the cluster description.
 * extractOwnFiles is a separate step that runs the support script writing the node's files back.
 */
#include "recovery/extract_restore.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "recovery/archive_layout.hpp"
#include "tar/untar.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {

Result<std::string> ownArchiveAddress(const UnpackedBackup& backup) {
  // Sorting by archive path means that when several addresses are this machine's, the one chosen
  // follows path order, not the order nodeArchives iterates in.
  std::vector<std::pair<std::string, std::string>> byName;  // path, address
  for (const auto& [address, path] : backup.nodeArchives) byName.emplace_back(path, address);
  std::sort(byName.begin(), byName.end());
  for (const auto& [path, address] : byName) {
    auto iface = net::findInterface(address);
    // A lookup that succeeds but returns an empty result counts as no match.
    if (iface && !iface->empty()) return address;
  }
  const std::string text = fmt::format("restore file {} doesn't contain this node information", backup.archive);
  olog::Log(text);
  return Fail(text);
}

Result<config::ClusterConfig> readArchivedDescription(const UnpackedBackup& backup, const std::string& address) {
  const std::string dir = MasterDir(backup, address);
  TRY_STATUS(tar::extractOnly(backup.nodeArchives.at(address), dir));
  TRY_STATUS(tar::extractOnly(dir + "/" + KubeadmArchiveName(address), dir + "/kubeadm"));
  auto config = config::ReadHaConfigYaml(dir + "/kubeadm/ha.yaml");
  if (!config) olog::Log(config.error().text());
  return config;
}

Status extractOwnFiles(std::string_view supportDir, const std::string& nodeArchive) {
  olog::Out(fmt::format("extracting file {}\n", nodeArchive));
  // supportDir is joined directly to the script name, so it must end with "/".
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {std::string(supportDir) + "extract.sh", nodeArchive});
  if (!r.ok()) {
    olog::Log(fmt::format("{} {} {}", r.error->text(), utils::FormatList(r.out), utils::FormatList(r.err)));
    return Fail(*r.error);
  }
  return Ok();
}

}  // namespace corvane::recovery
