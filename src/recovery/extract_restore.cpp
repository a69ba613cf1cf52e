#include "recovery/extract_restore.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "recovery/archive.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// The address a node archive's name gives ("backup-<address>-..."), or empty.
std::string addressOf(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find("backup-") == std::string::npos) return "";
  const std::vector<std::string> fields = utils::Split(name, "-");
  return fields.size() >= 2 ? fields[1] : "";
}

}  // namespace

Result<std::string> unpackOwnArchive(const std::string& archive, const std::string& dir) {
  TRY_ASSIGN(const std::vector<std::string> written, extractOnlyWritten(archive, dir));
  for (const std::string& name : written) {
    const std::string address = addressOf(name);
    if (address.empty()) continue;
    auto iface = net::findInterface(address);
    if (!iface || iface->empty()) continue;
    return dir + name;
  }
  const std::string text = fmt::format("restore file {} doesn't contain this node information", archive);
  olog::Log(text);
  return Fail(text);
}

Result<config::ClusterConfig> readArchivedDescription(const std::string& nodeArchive, const std::string& dir) {
  const std::string address = addressOf(nodeArchive.substr(nodeArchive.rfind('/') + 1));
  const std::string own = dir + "own/";
  TRY_STATUS(extractOnly(nodeArchive, own));
  TRY_STATUS(extractOnly(fmt::format("{}kubeadm-{}.tar", own, address), own + "run/"));
  auto config = config::ReadHaConfigYaml(own + "run/ha.yaml");
  if (!config) olog::Log(config.error().text());
  return config;
}

Status extractOwnFiles(std::string_view supportDir, const std::string& nodeArchive) {
  olog::Out(fmt::format("extracting file {}\n", nodeArchive));
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {std::string(supportDir) + "extract.sh", nodeArchive});
  if (!r.ok()) {
    olog::Log(fmt::format("{} {} {}", r.error->text(), utils::FormatList(r.out), utils::FormatList(r.err)));
    return Fail(*r.error);
  }
  return Ok();
}

}  // namespace corvane::recovery
