/*
 * Builds the usage text once from a fixed table of synopsis and description pairs, with the
 * registry line supplied by the registry command. It prints that text before exiting with status
 * 1.
 */
#include "cli/usage.hpp"

#include <fmt/format.h>

#include "console/output.hpp"
#include "registry/registry_command.hpp"
#include "util/exit.hpp"

namespace corvane::cli {

const std::string& UsageText() {
  // The immediately invoked lambda runs only on the first call. Function-local static
  // initialisation is thread-safe, and later calls return the same string.
  static const std::string text = [] {
    struct Line {
      std::string_view synopsis;
      std::string_view description;
    };
    const Line lines[] = {
        {"up      <config file>", "Setting up k8s HA cluster."},
        {"dry-run [ha-master|master|client|worker]", "Checking master/client environments"},
        {"backup  <file location>", "Backup master metadata"},
        {"restore <file location> [--force]", "Restore master metadata"},
        {"image   <version>", "Print all images used in the version"},
        {"down", "Clean up all kubernetes installation"},
        {"update  [--registry='<registry location>']", "Update cluster to the latest version"},
        {registry::kUsageSynopsis, registry::kUsageDescription},
    };
    std::string t = "corvane by Tarsel Linux\n\nUsage:\n";
    // Synopses shorter than 72 characters are padded with spaces so the descriptions line up.
    // Longer ones are not cut and push their description to the right.
    for (const Line& l : lines) t += fmt::format("\t{:<72}{}\n", l.synopsis, l.description);
    return t;
  }();
  return text;
}

void usageExit() {
  olog::Out(UsageText() + "\n");
  utils::Exit(1);
}

}  // namespace corvane::cli
