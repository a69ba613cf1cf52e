// A client of one etcd member's v3 API over TLS. The interface is the I/O edge of the etcd steps;
// the gRPC implementation talks to a real member, tests of the steps use a recording fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "etcd/etcd_snapshot.hpp"
#include "util/error.hpp"

namespace corvane::etcd {

struct EtcdMember {
  std::uint64_t id = 0;
  std::string name;  // empty for a member that was added and has not started yet
  std::vector<std::string> peer_urls;
  std::vector<std::string> client_urls;
};

struct StatusHeader {
  std::uint64_t cluster_id = 0;
  std::uint64_t member_id = 0;
  std::int64_t revision = 0;
  std::uint64_t raft_term = 0;
};

// How many keys the member held at one revision, and the revision the member answered at.
struct KeyCount {
  std::int64_t count = 0;
  std::int64_t revision = 0;  // the member's current revision when it answered
};

// The files a client proves itself with and checks the member against.
struct TLSFiles {
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
};

class EtcdClient {
 public:
  virtual ~EtcdClient() = default;
  // Each call is bounded by the request time-out. Errors carry the server's text
  // (for example "etcdserver: unhealthy cluster").
  virtual Result<std::vector<EtcdMember>> MemberList() = 0;
  virtual Status MemberAdd(const std::vector<std::string>& peer_urls) = 0;
  virtual Status MemberRemove(std::uint64_t id) = 0;
  virtual Result<StatusHeader> EndpointStatus(const std::string& endpoint) = 0;
  // The number of keys at `revision` (0: the current one), without reading any of them. Fails with the
  // server's text, "mvcc: required revision has been compacted" for a revision compacted away.
  virtual Result<KeyCount> CountKeys(std::int64_t revision) = 0;
  // Saves the member's database into path (see SaveSnapshot for the guarantees) and returns the file's
  // size and SHA-256 as written. Here the request time-out bounds each wait for the next part of the
  // stream, not the whole save.
  virtual Result<SnapshotFile> Snapshot(const std::string& path) = 0;
};

struct ClientConfig {
  std::vector<std::string> endpoints;
  std::chrono::seconds dial_timeout{2};
  std::chrono::seconds request_timeout{20};
  TLSFiles tls;
};

// Connects to the first endpoint with TLS (client certificate from the files, server verified against
// the CA) within the dial time-out. Fails when the files cannot be read or the member is unreachable.
Result<std::unique_ptr<EtcdClient>> DialEtcd(const ClientConfig& config);

}  // namespace corvane::etcd
