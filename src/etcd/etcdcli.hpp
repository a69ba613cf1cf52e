// The handle on the local etcd member and the membership, status and snapshot steps built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "etcd/etcd_client.hpp"
#include "util/error.hpp"

namespace corvane::docker {
struct DockerAPI;
}  // namespace corvane::docker

namespace corvane::etcd {

inline constexpr std::chrono::seconds dialTimeout{2};
inline constexpr std::chrono::seconds requestTimeout{20};
inline constexpr const char* kClientEndpoint = "127.0.0.1:2379";
// Between the two status answers a healthy member must give.
inline constexpr std::chrono::seconds kHealthGap{35};

// What the static pod manifest says about the local member.
struct ManifestInfo {
  std::string name;          // "name=<member>" as written in the manifest
  std::string imageRepo;     // image reference before the separator
  std::string imageVersion;  // image tag after the separator
  std::string image;         // "/etcd-amd64:" or "/etcd:"
};

// A node's peer URL, "https://<addr>:2380".
std::string PeerURL(const std::string& addr);
// Whether the member's first peer URL is exactly the node's (198.18.0.1 is not 198.18.0.10).
bool IsMemberOf(const EtcdMember& m, const std::string& addr);

// What the member said about its database around one snapshot: the revision and key count just before the
// save started and just after it ended (the same revision twice: nothing was written in between, so the
// snapshot holds exactly `revision` and `keys`), the cluster's ID and its members.
struct SnapshotFacts {
  std::int64_t revision = 0;
  std::int64_t keys = 0;
  std::int64_t revision_end = 0;
  std::int64_t keys_end = 0;
  std::uint64_t cluster_id = 0;
  std::vector<EtcdMember> members;
  SnapshotFile file;  // the saved snapshot's size and SHA-256
  bool exact() const { return revision == revision_end; }
};

using DialFn = std::function<Result<std::unique_ptr<EtcdClient>>(const ClientConfig&)>;

struct EtcdAPI {
  std::string name;
  std::string imageRepo;
  std::string imageVersion;
  std::string image;
  // Engine client whose registry location is imageRepo (set by NewEtcdAPI).
  std::shared_ptr<docker::DockerAPI> dockerCli;
  TLSFiles etcdTLS;
  ClientConfig etcdCliConfig;
  // How clients are opened (the real member over gRPC; tests give a fake).
  DialFn dial = DialEtcd;

  // Opens a client of the local member with the stored TLS files (fills etcdCliConfig).
  Result<std::unique_ptr<EtcdClient>> NewEtcdCliV2();
  // The status header of the endpoint as compact text ("cluster_id:.. member_id:.. revision:.. raft_term:..").
  Result<std::string> GetStatus(const std::string& endpoint);
  // Asks the local member twice, n x 35 seconds apart; the second answer is the result.
  Result<std::string> HealthCheck(int n);
  // The etcd-clusters file's content when it exists; otherwise "name=peerURL" of every member joined
  // with "," (a member not started yet listed under `name`).
  Result<std::string> GetEtcdClusterStr(const std::string& name);
  // Removes the member whose first peer URL is exactly "https://<addr>:2380" (only when more than 2
  // members), then adds it again.
  Status ReAddMember(const std::string& addr);
  // Adds "https://<addr>:2380", retrying the server's "unhealthy cluster" and "not enough started
  // members" refusals after waits of wait x i seconds. Uses `client` when given, else opens one.
  Status AddMemberRetry(EtcdClient* client, const std::string& addr, int attempts, int wait_seconds);
  // Prints every member and returns "name=firstPeerURL" for each.
  Result<std::vector<std::string>> MemberListV2();
  // Prints and returns the ID of the member whose first peer URL is exactly "https://<addr>:2380".
  Result<std::uint64_t> GetMemberIdV2(const std::string& addr);
  // Saves the member's database into path (complete and verified, or nothing at path).
  Status EtcdSnapshot(const std::string& path);
  // EtcdSnapshot with the facts of SnapshotFacts read on the same client. While the member's revision moves
  // during the save, the save is made again, `attempts` times in all; the last one counts either way.
  // The backup saves once: on a live cluster the revision moves every few seconds (leases, leader
  // elections), so further attempts would mostly save a large database again for nothing; the
  // revisions and counts on both sides of the save bound what the snapshot holds.
  // Prints "[INFO] etcd revision moved from <a> to <b> during the snapshot, saving it again" before each
  // new attempt. Fails, logged, with the error of the snapshot or of the member's answers.
  Result<SnapshotFacts> EtcdSnapshotWithFacts(const std::string& path, int attempts = 1);
};

// The handle on the local member: its manifest, an engine client for its image registry (which checks
// access to that registry), and its TLS files.
Result<EtcdAPI> NewEtcdAPI();

// Reads the member name and image from the manifest text (the output of grep for "name=" and "image:").
Result<ManifestInfo> ParseEtcdManifestLines(const std::vector<std::string>& name_lines,
                                            const std::vector<std::string>& image_lines);
// Reads the local member's name and image from its static pod manifest through grep.
Result<ManifestInfo> getEtcdConfig();
// The local member's TLS files, in the order certificate, key, CA; "file <path> is not found" for the
// first that is missing.
Result<TLSFiles> CheckEtcdTLSFiles();

}  // namespace corvane::etcd
