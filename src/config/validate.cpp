#include "config/validate.hpp"

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/message.hpp"
#include "console/output.hpp"
#include "release/catalogue.hpp"
#include "release/rpm.hpp"

namespace corvane::config {
namespace {

Status LogFail(std::string text) {
  olog::Log(text);
  return Fail(std::move(text));
}

}  // namespace

Status sanityCheck(ClusterConfig* config, bool load_balancer) {
  if (config->Image.empty()) return LogFail("image: variable is not set");
  TrimImageLocation(config->Image);

  if (config->MyIp.empty()) return LogFail("This master node IP is missing in the yaml files for *nodes* variable");
  if (!config->isIpvsEnabled() && !config->isIptablesEnabled()) {
    return LogFail("kube_proxy_mode needs either \"iptables\" or \"ipvs\"");
  }

  if (!config->SingleMaster) {
    size_t n = config->Nodes.size();
    if (n % 2 == 0 || n > 5) return LogFail("HA requires odd number of masters (3 or 5)");
    if (n == 5) olog::Msg{.Reason = "Deploying 5 master nodes is in BETA", .Color = "Yellow"}.Print("WARNING");
    if (!load_balancer) {
      if (!config->LoadBalancer.empty()) return LogFail("Please run with (--lb) flag when using load_balancer");
      if (config->VipIp.empty()) return LogFail("Please specify vip IP address for keepalived");
    } else if (config->LoadBalancer.empty()) {
      return LogFail("Please specify load_balancer IP address");
    }
  }

  auto version = release::GetMajorVersion("kubeadm");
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
