#include "registry/registry_command.hpp"

#include "checks/check.hpp"
#include "release/catalogue.hpp"

namespace corvane::registry {

Deps ProductDeps() {
  Deps d;
  d.dockerdFailed = [] {
    checks::SystemCheck sc;
    sc.Dockerd(false);
    if (sc.ReturnCode == 0 && sc.TerminalCmdErrors.empty()) return false;
    sc.PrintAllTerminalCmdErrors();
    return true;
  };
  d.latestRelease = [] { return release::GetLatestSupportedRelease().Release; };
  d.releaseImages = [](std::string_view version) -> Result<std::map<std::string, std::string>> {
    TRY_ASSIGN(auto images, release::getKubeReleaseImageVersions(version));
    std::map<std::string, std::string> out;
    for (const auto& [name, component] : images) out[name] = component.version;
    return out;
  };
  return d;
}

Status RegistryCommand(const std::vector<std::string>& words, std::function<void()> usage) {
  Deps deps = ProductDeps();
  deps.usage = std::move(usage);
  return handleRegistry(words, deps);
}

}  // namespace corvane::registry
