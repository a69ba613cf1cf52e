#include "etcd/etcd_client.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "etcd/etcd_snapshot.hpp"
#include "etcdserver.grpc.pb.h"
#include "util/files.hpp"

namespace corvane::etcd {
namespace {

// The one place where gRPC's status becomes our error: the server's message is the text.
Error FromGrpc(const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return Error("context deadline exceeded");
  std::string msg = st.error_message();
  if (msg.empty()) msg = "grpc error code " + std::to_string(static_cast<int>(st.error_code()));
  return Error(msg);
}

EtcdMember FromProto(const etcdserverpb::Member& m) {
  EtcdMember out;
  out.id = m.id();
  out.name = m.name();
  out.peer_urls.assign(m.peerurls().begin(), m.peerurls().end());
  out.client_urls.assign(m.clienturls().begin(), m.clienturls().end());
  return out;
}

class GrpcEtcdClient final : public EtcdClient {
 public:
  GrpcEtcdClient(std::shared_ptr<grpc::Channel> channel, std::chrono::seconds request_timeout)
      : channel_(std::move(channel)),
        cluster_(etcdserverpb::Cluster::NewStub(channel_)),
        maintenance_(etcdserverpb::Maintenance::NewStub(channel_)),
        kv_(etcdserverpb::KV::NewStub(channel_)),
        request_timeout_(request_timeout) {}

  Result<std::vector<EtcdMember>> MemberList() override {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    etcdserverpb::MemberListResponse resp;
    grpc::Status st = cluster_->MemberList(&ctx, etcdserverpb::MemberListRequest(), &resp);
    if (!st.ok()) return Fail(FromGrpc(st));
    std::vector<EtcdMember> out;
    for (const auto& m : resp.members()) out.push_back(FromProto(m));
    return out;
  }

  corvane::Status MemberAdd(const std::vector<std::string>& peer_urls) override {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    etcdserverpb::MemberAddRequest req;
    for (const std::string& u : peer_urls) req.add_peerurls(u);
    etcdserverpb::MemberAddResponse resp;
    grpc::Status st = cluster_->MemberAdd(&ctx, req, &resp);
    if (!st.ok()) return Fail(FromGrpc(st));
    return Ok();
  }

  corvane::Status MemberRemove(std::uint64_t id) override {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    etcdserverpb::MemberRemoveRequest req;
    req.set_id(id);
    etcdserverpb::MemberRemoveResponse resp;
    grpc::Status st = cluster_->MemberRemove(&ctx, req, &resp);
    if (!st.ok()) return Fail(FromGrpc(st));
    return Ok();
  }

  Result<StatusHeader> EndpointStatus(const std::string& /*endpoint: the client's only endpoint*/) override {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    etcdserverpb::StatusResponse resp;
    grpc::Status st = maintenance_->Status(&ctx, etcdserverpb::StatusRequest(), &resp);
    if (!st.ok()) return Fail(FromGrpc(st));
    const auto& h = resp.header();
    return StatusHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
  }

  Result<KeyCount> CountKeys(std::int64_t revision) override {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    // Every key: from "\0" to the end of the key space ("\0" as range end).
    etcdserverpb::RangeRequest req;
    req.set_key(std::string(1, '\0'));
    req.set_range_end(std::string(1, '\0'));
    req.set_revision(revision);
    req.set_count_only(true);
    etcdserverpb::RangeResponse resp;
    grpc::Status st = kv_->Range(&ctx, req, &resp);
    if (!st.ok()) return Fail(FromGrpc(st));
    return KeyCount{resp.count(), resp.header().revision()};
  }

  // The request time-out bounds each wait for the next part of the stream, not the whole save (nor the
  // disk's writes): a large database on a busy disk takes longer than any fixed limit, and a member that
  // stops sending is still given up on after the time-out.
  corvane::Result<SnapshotFile> Snapshot(const std::string& path) override {
    SnapshotWriter writer(path);
    TRY_STATUS(writer.Open());
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<etcdserverpb::SnapshotResponse>> reader;
    etcdserverpb::SnapshotResponse chunk;
    const SnapshotStream stream{
        // The call starts with the first read, so the wait for the member's first answer is bounded too.
        .read = [&]() -> std::optional<std::string_view> {
          if (!reader) reader = maintenance_->Snapshot(&ctx, etcdserverpb::SnapshotRequest());
          if (!reader->Read(&chunk)) return std::nullopt;
          return std::string_view(chunk.blob());
        },
        // gRPC's own words ("Stream removed") do not say which operation broke off; the caller adds that.
        .finish = [&]() -> corvane::Status {
          if (!reader) return Fail("no snapshot stream was started");
          grpc::Status st = reader->Finish();
          if (!st.ok()) return Fail(FromGrpc(st));
          return Ok();
        },
        .cancel = [&ctx] { ctx.TryCancel(); },
    };
    TRY_STATUS(ReadSnapshotStream(stream, [&](std::string_view part) { return writer.Write(part); },
                                  request_timeout_));
    TRY_ASSIGN(unsigned long long size, writer.Commit());
    (void)size;
    return writer.File();
  }

 private:
  void SetDeadline(grpc::ClientContext& ctx) const {
    ctx.set_deadline(std::chrono::system_clock::now() + request_timeout_);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster_;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::chrono::seconds request_timeout_;
};

}  // namespace

Result<std::unique_ptr<EtcdClient>> DialEtcd(const ClientConfig& config) {
  if (config.endpoints.empty()) return Fail("etcdclient: no available endpoints");
  grpc::SslCredentialsOptions ssl;
  TRY_ASSIGN(ssl.pem_root_certs, utils::ReadWholeFile(config.tls.ca_file));
  TRY_ASSIGN(ssl.pem_cert_chain, utils::ReadWholeFile(config.tls.cert_file));
  TRY_ASSIGN(ssl.pem_private_key, utils::ReadWholeFile(config.tls.key_file));
  grpc::ChannelArguments args;
  // Snapshot chunks and member lists are small, but leave room for large responses.
  args.SetMaxReceiveMessageSize(-1);
  // A fixed flow-control window. With gRPC's bandwidth-delay probing the window keeps growing during a long
  // snapshot stream, and what the member sends ahead of the disk write piles up in memory: peaks of 26 to
  // 98 MB for the same 400 MB database, against a flat 18 MB with a fixed 1 MiB window, at the same speed
  // (bench/etcd). Snapshots come from this host's own member, where a larger window buys nothing; the
  // other calls are small.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1 << 20);
  auto channel = grpc::CreateCustomChannel(config.endpoints.front(), grpc::SslCredentials(ssl), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + config.dial_timeout)) {
    return Fail("context deadline exceeded");
  }
  return std::unique_ptr<EtcdClient>(std::make_unique<GrpcEtcdClient>(std::move(channel), config.request_timeout));
}

}  // namespace corvane::etcd
