/*
 * Installs keepalived on a master from files rendered into a run directory. findKeepalivedFile
 * picks the node's file and reads the node address from its name, and net::findInterface maps that
 * address to an interface. replaceInterface then writes the completed configuration, and the check
 * script is copied in. KeepAlived runs these steps in that order, restarts and enables the
 * service, and stops at the first failure.
 */
#include "lifecycle/keepalived.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/local_files.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "paths.hpp"
#include "util/strings.hpp"

namespace corvane::lifecycle {
namespace {

constexpr std::string_view kFilePrefix = "keepalived";
constexpr std::string_view kConfName = "keepalived.conf";
constexpr std::string_view kCheckScript = "check_apiserver.sh";

// The name is appended to paths::kKeepalivedDir with no separator added.
std::string keepalivedPath(std::string_view name) { return std::string(paths::kKeepalivedDir) + std::string(name); }

Status systemctl(std::string_view action) {
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "systemctl", {std::string(action), "keepalived"});
  // Only an error reported by the runner counts as failure.
  if (r.error) return Fail(*r.error);
  return Ok();
}

}  // namespace

Result<KeepalivedFile> findKeepalivedFile(std::string_view dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  std::vector<std::string> names;
  // A failed step ends the loop and is reported below, so no partial listing is searched.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  // std::string compares as unsigned bytes, which is the order the node's file was chosen by.
  std::sort(names.begin(), names.end());
  auto found = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(kFilePrefix); });
  if (found == names.end()) return Fail(fmt::format("no keepalived file found in {}", dir));
  const std::string& name = *found;
  const size_t dash = name.find('-');
  std::string address = dash == std::string::npos ? "" : name.substr(dash + 1, name.find('-', dash + 1) - dash - 1);
  // An empty address would match the first interface of the host, whatever it carries.
  if (address.empty()) return Fail(fmt::format("keepalived file {} does not name a node address", name));
  return KeepalivedFile{.Name = name, .Address = std::move(address)};
}

Status replaceInterface(std::string_view path, std::string_view iface) {
  TRY_ASSIGN(std::string text, config::ReadTextFile(path));
  // The output name is fixed, whatever the input file is called.
  return config::WriteTextFile(keepalivedPath(kConfName), utils::ReplaceAll(text, "INTERFACE", iface), 0644);
}

Status RunKeepAlived() {
  TRY_STATUS(systemctl("restart"));
  return systemctl("enable");
}

Status KeepAlived(std::string_view dir) {
  olog::Out("Configuring keepalived for HA ...\n");
  // The default argument is evaluated at each call, so the log records the line in KeepAlived
  // where the step failed. std::unexpected converts to the returned Status.
  auto fail = [](const Error& e, std::source_location loc = std::source_location::current()) {
    olog::Log(e.text(), loc);
    return std::unexpected(e);
  };
  auto file = findKeepalivedFile(dir);
  if (!file) return fail(file.error());
  auto iface = net::findInterface(file->Address);
  if (!iface) return fail(iface.error());
  const std::string base(dir);
  if (auto s = replaceInterface(base + file->Name, *iface); !s) return fail(s.error());
  if (auto s = config::CopyFile(base + std::string(kCheckScript), keepalivedPath(kCheckScript), 0755); !s) {
    return fail(s.error());
  }
  if (auto s = RunKeepAlived(); !s) return fail(s.error());
  return Ok();
}

}  // namespace corvane::lifecycle
