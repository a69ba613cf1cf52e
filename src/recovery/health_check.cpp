/*
 * Probes every master's etcd member at once and reports which ones failed. Each probe runs on a
 * detached thread and writes into its own slot of reference-counted shared state. The caller waits
 * on a condition variable, polling the clock, until all probes have answered or the deadline
 * passes. On timeout the caller sets the abandoned flag under the mutex, so late probes drop their
 * results instead of writing them.
 */
#include "recovery/health_check.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "etcd/etcdcli.hpp"
#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "exec/ssh.hpp"
#include "util/clock.hpp"
#include "util/progress.hpp"

namespace corvane::recovery {
namespace {

// Run on each remote master over SSH; only the command's error decides whether that master counts
// as unhealthy.
constexpr std::string_view kRemoteProbe = "corvane etcd status";
// How often the waiting side looks at the clock seam while probes run.
constexpr std::chrono::milliseconds kPoll{200};

// Everything a probe thread touches: shared by the driver and every probe, alive until the last owner
// lets go, so an abandoned probe never reaches into the driver's stack.
struct Shared {
  config::ClusterConfig config;
  exec::SshConfig ssh;
  DrHooks hooks;
  std::mutex mu;
  std::condition_variable cv;
  // One result per node, in the order of config.Nodes; each probe writes only its own index, and
  // only while holding mu.
  std::vector<etcdResponse> slots;
  // Number of probes that stored a result; the driver stops waiting when it equals the node count.
  std::size_t finished = 0;
  // Set by the driver on timeout; a probe that later finds it set discards its result.
  bool abandoned = false;
};

etcdResponse probe(Shared& s, const std::string& node) {
  etcdResponse r;
  r.node = node;
  // This machine is probed through the local etcd API rather than over SSH.
  if (node == s.config.MyIp) {
    auto api = s.hooks.newEtcdAPI();
    if (!api) {
      olog::Log(api.error().text());
      r.err = api.error();
      return r;
    }
    auto status = api->HealthCheck(1);
    if (status) {
      r.stdout_ = *status;
    } else {
      r.err = status.error();
    }
    return r;
  }
  exec::RemoteOutput out = exec::RemoteExecV2(s.ssh, node + ":22", kRemoteProbe);
  r.stdout_ = out.Stdout;
  r.stderr_ = out.Stderr;
  r.err = out.error;
  return r;
}

}  // namespace

Result<std::vector<std::string>> etcdHealthCheckV2(const config::ClusterConfig& config, const exec::SshConfig& ssh,
                                                   const DrHooks& hooks) {
  auto shared = std::make_shared<Shared>();
  shared->config = config;
  shared->ssh = ssh;
  shared->hooks = hooks;
  const std::size_t n = config.Nodes.size();
  // Sized before any thread starts, so no probe ever writes into a vector that is still being
  // resized.
  shared->slots.resize(n);

  for (std::size_t i = 0; i < n; ++i) {
    // Each thread holds its own copy of the shared_ptr, so the state outlives this function when a
    // probe is abandoned.
    std::thread([shared, i] {
      etcdResponse r = probe(*shared, shared->config.Nodes[i]);
      std::lock_guard<std::mutex> lock(shared->mu);
      // The driver has already given up, so the result is dropped and finished is left as it was.
      if (shared->abandoned) return;
      shared->slots[i] = std::move(r);
      ++shared->finished;
      shared->cv.notify_all();
    }).detach();
  }

  // For example, three masters give 3 × 100 s = 300 s.
  const auto limit = kHealthCheckPerMaster * static_cast<long>(n);
  const auto deadline = utils::Now() + limit;
  auto answered = [n](std::size_t finished) {
    return fmt::format("Checking etcd health, {} of {} masters answered", finished, n);
  };
  utils::WaitProgress progress(answered(0), limit);
  std::size_t shown = 0;
  std::unique_lock<std::mutex> lock(shared->mu);
  // With no nodes this loop never runs and the list is empty. Otherwise wait_for releases mu so
  // probes can store results, and wakes at least every 200 ms to check the deadline.
  while (shared->finished < n) {
    if (shared->finished != shown) {
      shown = shared->finished;
      progress.SetLabel(answered(shown));
    }
    if (utils::Now() >= deadline) {
      // Set while still holding mu, so no probe can store after this point; the lock is released
      // before logging.
      shared->abandoned = true;
      const std::string text = fmt::format("etcdHealthCheck timeout after {} seconds", limit.count());
      lock.unlock();
      olog::Log(text);
      return Fail(text);
    }
    shared->cv.wait_for(lock, kPoll);
  }
  std::vector<std::string> unhealthy;
  for (const etcdResponse& r : shared->slots) {
    // Only probes that carry an error count as unhealthy; their output text is not inspected.
    if (r.err) unhealthy.push_back(r.node);
  }
  return unhealthy;
}

}  // namespace corvane::recovery
