/*
 * Binds the registry command to the release catalogue and the node check suite. ProductDeps fills
 * the docker check, latest-release and release-image callbacks; RegistryCommand adds the caller's
 * usage exit and a progress reporter, then passes the words to handleRegistry.
 */
#include "registry/registry_command.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "checks/check.hpp"
#include "release/catalogue.hpp"
#include "util/progress.hpp"

namespace corvane::registry {

Deps ProductDeps() {
  Deps d;
  d.dockerdFailed = [] {
    checks::SystemCheck sc;
    sc.Dockerd(false);
    // The check counts as passed only with return code 0 and no recorded messages; anything else
    // is printed before reporting failure.
    if (sc.ReturnCode == 0 && sc.TerminalCmdErrors.empty()) return false;
    sc.PrintAllTerminalCmdErrors();
    return true;
  };
  d.latestRelease = [] { return release::GetLatestSupportedRelease().Release; };
  d.releaseImages = [](std::string_view version) -> Result<std::map<std::string, std::string>> {
    TRY_ASSIGN(auto images, release::getKubeReleaseImageVersions(version));
    std::map<std::string, std::string> out;
    // Keeps only each component's version and drops the rest of the catalogue entry.
    for (const auto& [name, component] : images) out[name] = component.version;
    return out;
  };
  return d;
}

Status RegistryCommand(const std::vector<std::string>& words, std::function<void()> usage) {
  Deps deps = ProductDeps();
  deps.usage = std::move(usage);
  // One progress line for the whole migration, naming the image that is moving; it goes with deps.
  auto progress = std::make_shared<std::optional<utils::WaitProgress>>();
  // Every copy of this callback holds the same shared optional, so the first image creates the
  // progress line and each later image relabels it.
  deps.onImage = [progress](std::size_t number, std::size_t count, std::string_view image) {
    std::string label = fmt::format("Image {} of {}: {}", number, count, image);
    if (*progress) {
      (*progress)->SetLabel(std::move(label), true);
    } else {
      progress->emplace(std::move(label));
    }
  };
  return handleRegistry(words, deps);
}

}  // namespace corvane::registry
