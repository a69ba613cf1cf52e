// The first master's kubeadm initialisation, and the worker join line made from what it printed.
#pragma once

#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "util/error.hpp"

namespace corvane::lifecycle {

// The limit of initialisation attempt n (1 to 3): 60 × n + 125 seconds, that is 185, 245 and 305.
int initAttemptLimit(int attempt);

// Runs "kubeadm init --config <runDir>kubeadm-config-<MyIp> --ignore-preflight-errors=all" with up to three
// attempts, printing "Setting up first master ... (maximum wait time N seconds)" before each. Standard
// output and error collect across attempts. A timed-out attempt prints "Timeout retrying ... " and is
// followed by "kubeadm reset --force" (its failure is returned); a failed attempt prints the collected
// error and output on one line and returns kubeadm's error; a third time-out returns "Fatal error occurred
// in setting up master ... please try to re-run corvane". Returns the collected standard output. The
// configuration's bootstrap token becomes known to the process (console/known_secrets.hpp): the log and
// the console, the printed failure included, show only its ID, as they do for a token made while
// rendering.
Result<std::string> initFirstMaster(const config::ClusterConfig& config, std::string_view runDir);

// The worker join text: kubeadm's output with every "kubeadm join" replaced by "corvane join <Image>:<tag>"
// (the image tag of ImageVersion for the installed kubeadm package), and for an "ipvs" cluster every
// "<Image>:<tag>" followed by " IPVS". Errors: the package query's and GetImageTag's.
Result<std::string> workerJoinText(const config::ClusterConfig& config, std::string_view kubeadmOutput);

}  // namespace corvane::lifecycle
