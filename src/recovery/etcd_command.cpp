/*
 * Dispatches the hidden etcd command's words. With no words it runs the client self-test. A first
 * word containing "fullrestore" or "status" opens a handle with NewEtcdAPI and then either
 * restores this node's member or prints the health check. The self-test runs its steps in a lambda
 * so that any failure is logged once, at the end.
 */
#include "recovery/etcd_command.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "etcd/etcdcli.hpp"
#include "recovery/etcd_full_restore.hpp"
#include "util/strings.hpp"

namespace corvane::etcd {

Status HandleEtcdCliOps(const std::vector<std::string>& words) {
  if (words.empty()) return TestEtcdAPI();
  const std::string& op = words.front();
  // Words are matched as substrings and "fullrestore" is checked first, so a word containing both
  // "fullrestore" and "status" restores.
  if (op.find("fullrestore") != std::string::npos) {
    if (words.size() < 2 || words[1].empty()) return Fail("etcd fullrestore needs the address of this node");
    TRY_ASSIGN(EtcdAPI api, NewEtcdAPI());
    // An empty third word counts as absent, so EtcdFullRestore falls back to its default snapshot
    // path.
    if (words.size() >= 3 && !words[2].empty()) return EtcdFullRestore(api, words[1], words[2]);
    return EtcdFullRestore(api, words[1]);
  }
  if (op.find("status") != std::string::npos) {
    TRY_ASSIGN(EtcdAPI api, NewEtcdAPI());
    TRY_ASSIGN(std::string status, api.HealthCheck(1));
    olog::Out(status + "\n");
    return Ok();
  }
  return Fail(utils::FormatList(words) + " is not a valid options");
}

Status TestEtcdAPI() {
  auto run = []() -> Status {
    TRY_ASSIGN(EtcdAPI api, NewEtcdAPI());
    TRY_ASSIGN(std::vector<std::string> members, api.MemberListV2());
    olog::Out(utils::FormatList(members) + "\n");
    TRY_STATUS(api.EtcdSnapshot("/tmp/etcd-snap.db"));
    for (const char* addr : {"198.18.0.2", "198.18.0.3"}) {
      TRY_ASSIGN(std::uint64_t id, api.GetMemberIdV2(addr));
      olog::Out(fmt::format("ID: {}\n", id));
    }
    return Ok();
  };
  Status st = run();
  if (!st) olog::Log(st.error().text());
  return st;
}

}  // namespace corvane::etcd
