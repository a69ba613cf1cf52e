/*
 * Carries out one master's two renewal steps and provides the probes they use. HandleNodeRenew
 * reads the cluster description and calls RenewNodeFiles or RestartNode. Each step first takes the
 * directory lock from LockSteps and keeps it until it returns. RenewNodeFiles settles any
 * interrupted state through RecoverNode before it stages and switches. RestartNode drives the pods
 * down and back up through a NodeHost, whose real checks ProductNodeHost builds. Progress writes
 * each step's message both to the output and to the log.
 */
#include "certs/node_renew.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "etcd/etcdcli.hpp"
#include "http/http.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "config/node_layout.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "util/unique_fd.hpp"

namespace corvane::certs {
namespace {

// Bounds both the etcd status probe and the API server health request.
constexpr int kProbeTimeoutSeconds = 5;

void Progress(const config::ClusterConfig& config, const std::string& text) {
  olog::Out(fmt::format("[INFO] {}: {}\n", config.MyIp, text));
  olog::Log(fmt::format("certs renew {}: {}", config.MyIp, text));
}

// Looks once a second until done() holds or the seconds have passed.
bool WaitUntil(int seconds, const std::function<bool()>& done) {
  // Checks at most seconds+1 times: seconds 30 gives 30 checks with a sleep after each, then one
  // last check; seconds 0 gives a single check and no sleep.
  for (int i = 0; i < seconds; ++i) {
    if (done()) return true;
    utils::Sleep(std::chrono::seconds(1));
  }
  return done();
}

// A run killed while another master ran a step of it over SSH leaves that step running there to its end;
// the next run's step waits for it rather than acting beside it (the one would put back or remove the
// manifests the other holds out). The steps go one at a time: an exclusive flock of kubeadm's directory,
// held by the descriptor returned until it goes.
Result<utils::UniqueFd> LockSteps(const config::ClusterConfig& config, const RenewLayout& layout) {
  // O_DIRECTORY makes open fail unless kube_dir is a directory; the lock lasts as long as the
  // returned descriptor, so callers hold it in a local for the whole step.
  utils::UniqueFd lock{::open(layout.kube_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (lock.get() < 0) return Fail(fmt::format("open {}: {}", layout.kube_dir, utils::ErrnoText(errno)));
  // Non-blocking, so the wait is bounded by WaitUntil instead of hanging inside flock.
  auto taken = [fd = lock.get()] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; };
  if (!taken()) {
    Progress(config, "waiting for the renewal step another run left running here");
    if (!WaitUntil(kStepWaitSeconds, taken)) {
      return Fail(fmt::format("another renewal step still runs on this master after {} seconds", kStepWaitSeconds));
    }
  }
  return lock;
}

}  // namespace

bool UsesKeepalived(const config::ClusterConfig& config) {
  // Three masters with VipIp set and LoadBalancer empty give true; any LoadBalancer value, or a
  // single master, gives false.
  return !config.SingleMaster && config.LoadBalancer.empty() && !config.VipIp.empty();
}

NodeHost ProductNodeHost(const config::ClusterConfig& config) {
  NodeHost host;
  // Missing TLS files, a failed dial and a missing status all count as not answering, so the same
  // probe serves for waiting down and waiting up.
  host.etcd_answers = [] {
    auto tls = etcd::CheckEtcdTLSFiles();
    if (!tls) return false;
    auto client = etcd::DialEtcd({{etcd::kClientEndpoint}, etcd::dialTimeout, std::chrono::seconds(kProbeTimeoutSeconds), *tls});
    return client && (*client)->EndpointStatus(etcd::kClientEndpoint).has_value();
  };
  const std::string port = config.ApiBindPort.empty() ? "6443" : config.ApiBindPort;
  const std::string url = fmt::format("https://{}:{}/healthz", config.MyIp, port);
  host.api_answers = [url] {
    // Any transport error, or any status other than 200, counts as not answering.
    http::Request req{.url = url, .tls = {.ca_file = std::string(paths::kClusterCA)}, .timeout_seconds = kProbeTimeoutSeconds};
    auto res = http::Perform(req);
    return res && res->status == 200;
  };
  host.holds_vip = [vip = config.VipIp] { return net::findInterface(vip).has_value(); };
  host.keepalived = [](std::string_view action) -> Status {
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "systemctl", {std::string(action), "keepalived"});
    if (!r.ok()) return Fail(*r.error);
    return Ok();
  };
  return host;
}

Status RenewNodeFiles(const config::ClusterConfig& config, const RenewLayout& layout,
                      std::chrono::system_clock::time_point now) {
  TRY_ASSIGN(utils::UniqueFd lock, LockSteps(config, layout));
  // The stage before recovery only chooses the progress lines; RecoverNode's result decides where
  // the step goes on from.
  const RenewStage before = ReadStage(layout);
  TRY_ASSIGN(RenewStage stage, RecoverNode(layout));
  if (before == RenewStage::Unstaged) Progress(config, "removed an unfinished staging");
  if (before == RenewStage::Staged || before == RenewStage::Switching) {
    Progress(config, "finished the interrupted renewal's switch");
  }
  // A Switched node already has its new set in place and is left for the restart step.
  if (stage == RenewStage::Switched) return Ok();
  TRY_ASSIGN(std::vector<std::string> staged, StageNewSet(layout, now));
  Progress(config, fmt::format("staged {} renewed files: {}", staged.size(), utils::Join(staged, " ")));
  TRY_STATUS(SwitchToNewSet(layout));
  Progress(config, "switched to the renewed files");
  return Ok();
}

Status RestartNode(const config::ClusterConfig& config, const RenewLayout& layout, const NodeHost& host) {
  TRY_ASSIGN(utils::UniqueFd lock, LockSteps(config, layout));
  TRY_ASSIGN(RenewStage stage, RecoverNode(layout));
  if (stage == RenewStage::Idle) return Ok();
  const bool keepalived = UsesKeepalived(config);
  // Tells undo whether keepalived has to be started again.
  bool stopped = false;
  // Whatever fails after keepalived stopped, the node is left serving: its pods running and keepalived
  // back, the work directory kept for the next run.
  auto undo = [&](Error e) -> Status {
    if (auto released = ReleaseManifests(layout); !released) olog::Log(released.error().text());
    if (stopped) {
      if (Status st = host.keepalived("start"); !st) olog::Log(st.error().text());
    }
    olog::Log(e.text());
    return Fail(std::move(e));
  };

  if (keepalived) {
    Progress(config, "stopping keepalived so that the virtual IP moves to another master");
    // Set before the stop call, so even a failed stop is followed by a start.
    stopped = true;
    if (Status st = host.keepalived("stop"); !st) return undo(st.error());
    if (!WaitUntil(kVipLeaveSeconds, [&] { return !host.holds_vip(); })) {
      return undo(Error(fmt::format("the virtual IP {} did not leave this master within {} seconds", config.VipIp,
                                    kVipLeaveSeconds)));
    }
  }
  auto held = HoldManifests(layout);
  if (!held) return undo(held.error());
  Progress(config, fmt::format("restarting the static pods: {}", utils::Join(*held, " ")));
  // Both probes must fail; each has its own timeout, so one look can take longer than the
  // one-second sleep between looks.
  if (!WaitUntil(kPodsStopSeconds, [&] { return !host.etcd_answers() && !host.api_answers(); })) {
    return undo(Error(fmt::format("the control-plane pods did not stop within {} seconds after their manifests "
                                  "were taken out",
                                  kPodsStopSeconds)));
  }
  if (auto released = ReleaseManifests(layout); !released) return undo(released.error());
  if (!WaitUntil(kPodsAnswerSeconds, [&] { return host.etcd_answers() && host.api_answers(); })) {
    return undo(Error(
        fmt::format("etcd and the API server did not answer within {} seconds after the restart", kPodsAnswerSeconds)));
  }
  Progress(config, "etcd and the API server answer");
  if (keepalived) {
    // Cleared before the start, so undo does not start keepalived again after a failed start.
    stopped = false;
    if (Status st = host.keepalived("start"); !st) return undo(st.error());
    Progress(config, "started keepalived");
  }
  // Runs only once the node serves again; an error here is returned without undoing the restart.
  TRY_STATUS(FinishNode(layout));
  Progress(config, "renewed");
  return Ok();
}

Status HandleNodeRenew(std::string_view step) {
  TRY_ASSIGN(config::ClusterConfig config, config::ReadHaConfigYaml(config::NodeLayout().description()));
  // Both steps run on this node's own layout.
  if (step == kFilesStep) return RenewNodeFiles(config, NodeLayout(), utils::Now());
  if (step == kRestartStep) return RestartNode(config, NodeLayout(), ProductNodeHost(config));
  return Fail(fmt::format("unknown step \"{}\" of {} (expected {} or {})", step, kNodeRenewOption, kFilesStep,
                          kRestartStep));
}

}  // namespace corvane::certs
