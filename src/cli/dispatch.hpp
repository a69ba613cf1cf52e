// The command table: word-count rules and the step each command word runs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/dry_run_options.hpp"
#include "util/error.hpp"

namespace corvane::cli {

using Words = std::vector<std::string>;
using Handler = std::function<Status(const Words&)>;

// The steps behind the command words. Each receives the words the table gives it (from the word on, or
// after it). An unset step reports that the command is not available in this build.
struct Commands {
  Handler up;             // words after "up"
  Handler dr;             // words from "backup"/"restore"
  Handler image;          // words after "image" (one version)
  Handler down;           // words after "down" (empty, or "--skip")
  Handler update;         // words from "update"/"upgrade"
  Handler registry;       // words after "registry"
  Handler addon;          // words from "addon"
  Handler join;           // words after "join" (at least one)
  Handler keepalived;     // no words
  Handler etcd;           // words after "etcd" (empty: self-test)
  Handler docker;         // words from "docker"
  Handler kube;           // no words
  Handler fix_etcd_yaml;  // the two words after "fixEtcdYaml"
  Handler restore_etcd;   // the two words after "restoreEtcd"
  // Runs the node checks; returns the number of failed checks.
  std::function<Result<int>(const DryRunOptions&)> dry_run;
  // The certificate report, given the words after "certs"; returns the exit status (0 or 1).
  std::function<Result<int>(const Words&)> certs;
  // Whether a backup archive would restore, given the words after "verify"; returns the exit status (0
  // or 1).
  std::function<Result<int>(const Words&)> verify;
  // The upgrade preview, given the words from "update"/"upgrade" when "--plan" or "--plan-node-json" is
  // among them; returns the exit status (0 or 1).
  std::function<Result<int>(const Words&)> update_plan;
};

// What the dispatcher decided: the exit status, or that the usage text is to be shown.
// Runs the command for argv (program name first) and returns the process exit status. Handler errors
// and option errors end the process through the error exit; usage cases through usageExit.
int Dispatch(const Words& argv, const Commands& commands);

}  // namespace corvane::cli
