/*
 * Checks a cluster record against the setup rules. Validate walks the rules in a fixed order,
 * collecting warnings in a Findings record and stopping at the first broken rule by setting its
 * problem. sanityCheck prints those warnings, then logs and returns any problem; only a record
 * that passes goes on to the kubeadm version query and the tech-preview warning.
 */
#include "config/validate.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"

namespace corvane::config {

Findings Validate(const ClusterConfig& config, bool load_balancer) {
  Findings f;
  // Returns f with the problem set, so warnings met before the broken rule, such as the 5-master
  // notice, are returned with it.
  auto broken = [&f](std::string text) {
    f.problem = std::move(text);
    return f;
  };
  if (config.Image.empty()) return broken("image: variable is not set");
  if (config.MyIp.empty()) return broken("This master node IP is missing in the yaml files for *nodes* variable");
  if (!config.isIpvsEnabled() && !config.isIptablesEnabled()) {
    return broken("kube_proxy_mode needs either \"iptables\" or \"ipvs\"");
  }
  if (!config.SingleMaster) {
    size_t n = config.Nodes.size();
    // Of counts up to 7, only 1, 3 and 5 pass here: 0, 2, 4 and 6 are even and 7 is over 5.
    if (n % 2 == 0 || n > 5) return broken("HA requires odd number of masters (3 or 5)");
    if (n == 5) f.warnings.emplace_back("Deploying 5 master nodes is in BETA");
    if (!load_balancer) {
      if (!config.LoadBalancer.empty()) return broken("Please run with (--lb) flag when using load_balancer");
      if (config.VipIp.empty()) return broken("Please specify vip IP address for keepalived");
    } else if (config.LoadBalancer.empty()) {
      return broken("Please specify load_balancer IP address");
    }
  }
  return f;
}

Status sanityCheck(const ClusterConfig& config, bool load_balancer) {
  const Findings found = Validate(config, load_balancer);
  for (const std::string& w : found.warnings) olog::Msg{.Reason = w, .Color = "Yellow"}.Print("WARNING");
  if (found.problem) {
    olog::Log(*found.problem);
    return Fail(*found.problem);
  }

  auto version = release::GetMajorVersion("kubeadm");
  // A failed version query does not stop setup; it is reported on the console and the check still
  // succeeds.
  if (!version) {
    olog::Out(fmt::format("Failed to validate kubernetes version {}, continuing cluster setup", version.error().text()));
    return Ok();
  }
  if (release::IsVersionTechPreview("v" + *version)) {
    olog::Msg{.Type = "version",
              .Reason = "Current installed kubernetes version is in tech preview, use it at your own risk",
              .Color = "Yellow"}
        .Print("WARNING");
  }
  return Ok();
}

}  // namespace corvane::config
