// An etcd client that answers a fixed member list and accepts every change without making it: for
// steps that only read the membership.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "etcd/etcd_client.hpp"

namespace corvane::testing {

class ListedMembers final : public etcd::EtcdClient {
 public:
  explicit ListedMembers(std::vector<etcd::EtcdMember> m) : m_(std::move(m)) {}
  Result<std::vector<etcd::EtcdMember>> MemberList() override { return m_; }
  Status MemberAdd(const std::vector<std::string>&) override { return Ok(); }
  Status MemberRemove(std::uint64_t) override { return Ok(); }
  Result<etcd::StatusHeader> EndpointStatus(const std::string&) override { return etcd::StatusHeader{}; }
  Result<etcd::SnapshotFile> Snapshot(const std::string&) override { return etcd::SnapshotFile{}; }
  Result<etcd::KeyCount> CountKeys(std::int64_t) override { return etcd::KeyCount{}; }

 private:
  std::vector<etcd::EtcdMember> m_;
};

}  // namespace corvane::testing
