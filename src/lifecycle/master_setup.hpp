// Building a control plane from a cluster description: the `up` command's work on the first master.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace corvane::lifecycle {

// What `up` runs with.
struct MasterSetup {
  std::string configFile;
  std::string outDir;      // every master's rendered files (first master only), ending in "/"
  std::string runDir;      // this node's run directory, ending in "/"
  std::string supportDir;  // installed scripts and templates, ending in "/"
  bool assume = false;
  bool loadBalancer = false;  // "--lb": an external load balancer instead of keepalived
  std::vector<std::string> addons;
};

// Tears this node down, reads and renders the description, prepares the requested addons, checks every
// master, installs the kubelet registry setting everywhere, sets up keepalived (several masters, no load
// balancer), initialises this master with kubeadm, prints the worker join line, prepares and joins the
// other masters over SSH, applies the network and dashboard manifests, runs the environment script on
// every master, checks the master count, deploys the addons, patches CoreDNS where needed and prints the
// success line. Returns the first error (logged); nothing is undone.
Status HandleMaster(const MasterSetup& setup);

}  // namespace corvane::lifecycle
