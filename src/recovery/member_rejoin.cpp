/*
 * Watches an etcd cluster until a rebuilt member has taken its place. Each round dials the healthy
 * viewpoint member, finds the failed address in its member list, and checks that the rebuilt
 * member reports the same cluster ID. A round returns a reason string while any of these checks
 * falls short. WaitForRejoin repeats rounds until one returns empty or the limit passes, printing
 * progress at the report interval.
 */
#include "recovery/member_rejoin.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "util/clock.hpp"

namespace corvane::recovery {
namespace {

etcd::ClientConfig clientOf(const std::string& endpoint, const etcd::TLSFiles& tls) {
  // A client with a single endpoint, so each status request reaches exactly the member named.
  return etcd::ClientConfig{{endpoint}, etcd::dialTimeout, etcd::requestTimeout, tls};
}

// Empty when the member has joined; otherwise why not yet.
std::string notJoinedBecause(const etcd::DialFn& dial, const etcd::TLSFiles& tls, const std::string& viewpoint,
                             const std::string& failed) {
  auto view = dial(clientOf(viewpoint, tls));
  if (!view) return fmt::format("member at {}: {}", viewpoint, view.error().text());
  auto members = (*view)->MemberList();
  if (!members) return fmt::format("member list at {}: {}", viewpoint, members.error().text());
  const std::string peer = etcd::PeerURL(failed);
  const etcd::EtcdMember* rebuilt = nullptr;
  for (const etcd::EtcdMember& m : *members) {
    // When more than one member matches, the last one in the list is the one checked.
    if (etcd::IsMemberOf(m, failed)) rebuilt = &m;
  }
  if (rebuilt == nullptr) return fmt::format("{} is not in the member list at {}", peer, viewpoint);
  // A listed member without a name has been added but has not yet published itself to the cluster.
  if (rebuilt->name.empty()) return fmt::format("{} has not started in the cluster at {}", peer, viewpoint);
  auto cluster = (*view)->EndpointStatus(viewpoint);
  if (!cluster) return fmt::format("status at {}: {}", viewpoint, cluster.error().text());
  const std::string own = failed + ":2379";
  auto member = dial(clientOf(own, tls));
  if (!member) return fmt::format("member at {}: {}", own, member.error().text());
  auto status = (*member)->EndpointStatus(own);
  if (!status) return fmt::format("status at {}: {}", own, status.error().text());
  // The viewpoint's status supplies the expected ID; the IDs are printed in hexadecimal in the
  // reason.
  if (status->cluster_id != cluster->cluster_id) {
    return fmt::format("the member at {} belongs to cluster {:x}, not {:x}", own, status->cluster_id,
                       cluster->cluster_id);
  }
  return "";
}

}  // namespace

Status WaitForRejoin(const etcd::DialFn& dial, const etcd::TLSFiles& tls, const std::string& viewpoint,
                     const std::string& failed, RejoinWait wait) {
  const std::string waiting = fmt::format("waiting for the etcd member of {} to join the cluster ...\n", failed);
  olog::Out(waiting);
  const auto start = utils::Now();
  auto reported = start;
  for (;;) {
    const std::string why = notJoinedBecause(dial, tls, viewpoint, failed);
    if (why.empty()) {
      olog::Out(fmt::format("etcd member of {} joined the cluster\n", failed));
      return Ok();
    }
    const auto now = utils::Now();
    // Checked only after a round fails, so a round that ends past the limit still succeeds if it
    // saw the member joined. With the defaults that is about 150 rounds of 2 s plus dial time.
    if (now - start >= wait.limit) {
      const std::string text = fmt::format("the etcd member of {} did not join the cluster within {} seconds: {}",
                                           failed, wait.limit.count(), why);
      olog::Log(text);
      return Fail(text);
    }
    // reported starts at start, so the first repeated line comes one report interval (30 s by
    // default) after the opening one.
    if (now - reported >= wait.report) {
      olog::Out(waiting);
      reported = now;
    }
    utils::Sleep(wait.poll);
  }
}

}  // namespace corvane::recovery
