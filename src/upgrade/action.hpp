// The word the administrator typed ("update" or "upgrade") and the texts built from it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::upgrade {

// The action word as typed; every message of the command is worded with it.
struct Action {
  std::string word;

  // The word without its last letter ("updat", "upgrad"); empty for an empty word.
  std::string stem() const;
  // stem + "ing" / stem + "ed".
  std::string ing() const { return stem() + "ing"; }
  std::string ed() const { return stem() + "ed"; }
};

// Made-up example names used in the usage and worker texts.
inline constexpr std::string_view kExampleRegistry = "registry.example.test:5000/k8s";
inline constexpr std::string_view kExampleWorker = "worker1.example.test";

// The confirmation question asked before anything is done, for the target base version ("1.13.5").
std::string ConfirmationPrompt(const Action& action, std::string_view target_base);

// The usage text shown when the option after the action word is not a registry option.
std::string UsageText(const Action& action);

// The steps an administrator performs on each worker, for the target version-release and the version-
// release of this program's package.
std::string WorkerInstructions(const Action& action, std::string_view target, std::string_view program_version);

// The target version up to its first "-" ("1.13.5-1.0.2" gives "1.13.5").
std::string TargetBase(std::string_view target);

}  // namespace corvane::upgrade
