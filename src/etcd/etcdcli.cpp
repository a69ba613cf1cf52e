/*
 * Builds the host's etcd operations from the local static manifest, the fixed TLS files and a
 * client that is dialled anew for each operation. NewEtcdAPI greps the manifest for the member
 * name and image, makes a docker client for the image's repository and checks that the TLS files
 * exist. Every etcd call then goes through NewEtcdCliV2, which rebuilds etcdCliConfig and passes
 * it to the api's dial function. Most failures are logged through olog::Log before they are
 * returned, so callers only need to pass them on.
 */
#include "etcd/etcdcli.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "docker/docker.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::etcd {
namespace {

// Any stat success counts as existing, directories included; a stat failure for any reason, such
// as a denied permission, reads as absent.
bool FileExists(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

std::string FirstPeer(const EtcdMember& m) { return m.peer_urls.empty() ? "" : m.peer_urls.front(); }

// Each value gets its own leading space, so "peerURLs" with {a, b} gives " peerURLs:<a quoted>
// peerURLs:<b quoted>"; an empty list adds nothing.
std::string QuotedList(const std::string& field, const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += " " + field + ":" + utils::Quote(v);
  return out;
}

// A member in the compact text form of the member record.
std::string MemberText(const EtcdMember& m) {
  std::string out = fmt::format("ID:{}", m.id);
  if (!m.name.empty()) out += " name:" + utils::Quote(m.name);
  out += QuotedList("peerURLs", m.peer_urls);
  out += QuotedList("clientURLs", m.client_urls);
  return out;
}

// The status header in compact text form; zero fields are left out, as the text form does.
std::string HeaderText(const StatusHeader& h) {
  // For example cluster_id 7, member_id 0, revision 0 and raft_term 3 give "cluster_id:7
  // raft_term:3".
  std::vector<std::string> parts;
  if (h.cluster_id) parts.push_back(fmt::format("cluster_id:{}", h.cluster_id));
  if (h.member_id) parts.push_back(fmt::format("member_id:{}", h.member_id));
  if (h.revision) parts.push_back(fmt::format("revision:{}", h.revision));
  if (h.raft_term) parts.push_back(fmt::format("raft_term:{}", h.raft_term));
  return utils::Join(parts, " ");
}

// Returns every matching line, though callers use only the first; on failure the command's output,
// error output and error text are logged together.
Result<std::vector<std::string>> GrepManifest(const std::string& pattern) {
  const std::string manifest(paths::kEtcdManifest);
  exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "grep", {pattern, manifest});
  if (!r.ok()) {
    olog::Log(fmt::format("{} {} {}", utils::FormatList(r.out), utils::FormatList(r.err), r.error->text()));
    return Fail(*r.error);
  }
  return r.out;
}

// The member list, with a failure logged.
Result<std::vector<EtcdMember>> ListMembers(EtcdClient& client) {
  auto members = client.MemberList();
  if (!members) olog::Log(members.error().text());
  return members;
}

// Exact matches only: any other text, or one of these texts wrapped in more words, ends the
// retries at once.
bool IsRetryable(const std::string& text) {
  return text == "etcdserver: unhealthy cluster" ||
         text == "etcdserver: re-configuration failed due to not enough started members";
}

}  // namespace

std::string PeerURL(const std::string& addr) { return "https://" + addr + ":2380"; }

// Compares only the member's first peer URL, as exact text, against the address's PeerURL form.
bool IsMemberOf(const EtcdMember& m, const std::string& addr) { return FirstPeer(m) == PeerURL(addr); }

// Uses only the first line of each list. The image separator is found in the reference with the
// "image: " part removed: "/etcd-amd64:" when the line contains "-amd64", otherwise "/etcd:". What
// comes before the separator becomes imageRepo and what follows becomes imageVersion, so the
// reference "reg/etcd:v1" gives repo "reg" and version "v1".
Result<ManifestInfo> ParseEtcdManifestLines(const std::vector<std::string>& name_lines,
                                            const std::vector<std::string>& image_lines) {
  if (name_lines.empty() || utils::TrimSpace(name_lines.front()).empty()) {
    return Fail(fmt::format("no member name (name=) found in {}", paths::kEtcdManifest));
  }
  if (image_lines.empty() || utils::TrimSpace(image_lines.front()).empty()) {
    return Fail(fmt::format("no etcd image (image:) found in {}", paths::kEtcdManifest));
  }
  ManifestInfo info;
  info.name = utils::ReplaceAndTrimSpace(name_lines.front(), "- --");
  const std::string& line = image_lines.front();
  info.image = line.find("-amd64") != std::string::npos ? "/etcd-amd64:" : "/etcd:";
  std::string ref = utils::ReplaceAndTrimSpace(line, "image: ");
  size_t sep = ref.find(info.image);
  if (sep == std::string::npos) {
    return Fail(fmt::format("etcd image {} in {} has no {} part", ref, paths::kEtcdManifest, info.image));
  }
  info.imageRepo = ref.substr(0, sep);
  info.imageVersion = ref.substr(sep + info.image.size());
  return info;
}

// The existence check comes first so that a missing manifest gets its own message instead of
// grep's.
Result<ManifestInfo> getEtcdConfig() {
  if (!FileExists(paths::kEtcdManifest)) {
    std::string text = fmt::format("file {} doesn't exist", paths::kEtcdManifest);
    olog::Log(text);
    return Fail(text);
  }
  TRY_ASSIGN(std::vector<std::string> names, GrepManifest("name="));
  TRY_ASSIGN(std::vector<std::string> images, GrepManifest("image:"));
  auto info = ParseEtcdManifestLines(names, images);
  if (!info) olog::Log(info.error().text());
  return info;
}

// Checks the certificate, the key and the CA in that order, and stops at the first one missing;
// only existence is checked, not readability.
Result<TLSFiles> CheckEtcdTLSFiles() {
  TLSFiles tls{std::string(paths::kEtcdServerCert), std::string(paths::kEtcdServerKey), std::string(paths::kEtcdCA)};
  for (const std::string* f : {&tls.cert_file, &tls.key_file, &tls.ca_file}) {
    if (!FileExists(*f)) {
      std::string text = fmt::format("file {} is not found", *f);
      olog::Log(text);
      return Fail(text);
    }
  }
  return tls;
}

// Overwrites etcdCliConfig on each call with the current timeouts and TLS files, always for the
// single kClientEndpoint. The caller owns the client it returns.
Result<std::unique_ptr<EtcdClient>> EtcdAPI::NewEtcdCliV2() {
  etcdCliConfig = ClientConfig{{kClientEndpoint}, dialTimeout, requestTimeout, etcdTLS};
  auto client = dial(etcdCliConfig);
  if (!client) olog::Log(client.error().text());
  return client;
}

Result<std::string> EtcdAPI::GetStatus(const std::string& endpoint) {
  TRY_ASSIGN(auto client, NewEtcdCliV2());
  TRY_ASSIGN(StatusHeader header, client->EndpointStatus(endpoint));
  return HeaderText(header);
}

// Takes two statuses kHealthGap * n apart and returns only the second; with n of 0 there is no
// wait. A failure of the first status is logged and returned without waiting.
Result<std::string> EtcdAPI::HealthCheck(int n) {
  auto first = GetStatus(kClientEndpoint);
  if (!first) {
    olog::Log(first.error().text());
    return first;
  }
  utils::Sleep(kHealthGap * n);
  return GetStatus(kClientEndpoint);
}

Result<std::string> EtcdAPI::GetEtcdClusterStr(const std::string& name) {
  const std::string file(paths::kEtcdClustersFile);
  if (FileExists(file)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) {
      std::string text = "read " + file + ": failed";
      olog::Log(text);
      return Fail(text);
    }
    return ss.str();
  }
  TRY_ASSIGN(auto client, NewEtcdCliV2());
  TRY_ASSIGN(std::vector<EtcdMember> members, ListMembers(*client));
  std::vector<std::string> entries;
  for (const EtcdMember& m : members) entries.push_back((m.name.empty() ? name : m.name) + "=" + FirstPeer(m));
  return utils::Join(entries, ",");
}

// The old entry is removed only when it is found and the cluster has more than two members;
// otherwise the add is still tried. The add then gets 3 attempts, with waits of 5, 10 and 15 s
// after retryable failures.
Status EtcdAPI::ReAddMember(const std::string& addr) {
  TRY_ASSIGN(auto client, NewEtcdCliV2());
  TRY_ASSIGN(std::vector<EtcdMember> members, ListMembers(*client));
  std::uint64_t old_id = 0;
  for (const EtcdMember& m : members) {
    if (IsMemberOf(m, addr)) {
      old_id = m.id;
      break;
    }
  }
  if (old_id != 0 && members.size() > 2) {
    if (Status st = client->MemberRemove(old_id); !st) {
      olog::Log(st.error().text());
      return st;
    }
    olog::Out(fmt::format("[INFO] {} removed\n", addr));
  }
  return AddMemberRetry(client.get(), addr, 3, 5);
}

Status EtcdAPI::AddMemberRetry(EtcdClient* client, const std::string& addr, int attempts, int wait_seconds) {
  std::unique_ptr<EtcdClient> own;
  // With no client given, one is dialled here and kept in own for the whole loop.
  if (client == nullptr) {
    TRY_ASSIGN(own, NewEtcdCliV2());
    client = own.get();
  }
  const std::string peer = PeerURL(addr);
  std::string last;
  for (int i = 1; i <= attempts; ++i) {
    Status st = client->MemberAdd({peer});
    if (st) {
      olog::Out(fmt::format("[INFO] {} added\n", addr));
      return Ok();
    }
    last = st.error().text();
    if (!IsRetryable(last)) {
      olog::Log(last);
      return st;
    }
    olog::Log(fmt::format("[INFO] Retrying AddMember() in {}", wait_seconds * i));
    // The wait grows with each attempt (wait_seconds * i), and it also follows the last failed
    // attempt before giving up.
    utils::Sleep(std::chrono::seconds(wait_seconds * i));
  }
  std::string text = fmt::format("AddMemberRetry() failed after {} retry ... last error ({})", attempts, last);
  olog::Log(text);
  return Fail(text);
}

// Prints each member in the record form. Unlike GetEtcdClusterStr, an unnamed member gives "=peer"
// here.
Result<std::vector<std::string>> EtcdAPI::MemberListV2() {
  TRY_ASSIGN(auto client, NewEtcdCliV2());
  TRY_ASSIGN(std::vector<EtcdMember> members, ListMembers(*client));
  std::vector<std::string> entries;
  for (const EtcdMember& m : members) {
    olog::Out(MemberText(m) + "\n");
    entries.push_back(m.name + "=" + FirstPeer(m));
  }
  return entries;
}

// The first member whose first peer URL matches wins; its details are printed and its id returned.
Result<std::uint64_t> EtcdAPI::GetMemberIdV2(const std::string& addr) {
  TRY_ASSIGN(auto client, NewEtcdCliV2());
  TRY_ASSIGN(std::vector<EtcdMember> members, ListMembers(*client));
  for (const EtcdMember& m : members) {
    if (IsMemberOf(m, addr)) {
      olog::Out(fmt::format("{} {} {} {}\n", m.id, m.name, utils::FormatList(m.peer_urls),
                            utils::FormatList(m.client_urls)));
      return m.id;
    }
  }
  std::string text = fmt::format("member with ip ({}) not found", addr);
  olog::Log(text);
  return Fail(text);
}

Status EtcdAPI::EtcdSnapshot(const std::string& path) {
  TRY_ASSIGN(auto client, NewEtcdCliV2());
  olog::Out(fmt::format("[INFO] Saving etcd snapshot to {}\n", path));
  // Only success matters here: the written file's size and SHA-256 are dropped.
  if (auto saved = client->Snapshot(path); !saved) {
    olog::Log(saved.error().text());
    return Fail(saved.error());
  }
  olog::Out(fmt::format("[INFO] Saved etcd snapshot to {}\n", path));
  return Ok();
}

// The cluster id and member list are read once, and the count, snapshot, count sequence repeats
// until facts.exact() holds or the attempts run out. An attempts value of 1 or less still makes
// one pass. Each pass writes the same path, replacing the earlier file.
Result<SnapshotFacts> EtcdAPI::EtcdSnapshotWithFacts(const std::string& path, int attempts) {
  auto run = [&]() -> Result<SnapshotFacts> {
    TRY_ASSIGN(auto client, NewEtcdCliV2());
    SnapshotFacts facts;
    TRY_ASSIGN(StatusHeader header, client->EndpointStatus(kClientEndpoint));
    facts.cluster_id = header.cluster_id;
    TRY_ASSIGN(facts.members, client->MemberList());
    for (int attempt = 1;; ++attempt) {
      // One range answer gives a count and the revision it belongs to together.
      TRY_ASSIGN(KeyCount before, client->CountKeys(0));
      olog::Out(fmt::format("[INFO] Saving etcd snapshot to {}\n", path));
      TRY_ASSIGN(facts.file, client->Snapshot(path));
      olog::Out(fmt::format("[INFO] Saved etcd snapshot to {}\n", path));
      TRY_ASSIGN(KeyCount after, client->CountKeys(0));
      // Each count carries the revision the member answered at, so the start and end revisions are
      // exactly the ones the counts belong to.
      facts.revision = before.revision;
      facts.keys = before.count;
      facts.revision_end = after.revision;
      facts.keys_end = after.count;
      if (facts.exact() || attempt >= attempts) return facts;
      olog::Out(fmt::format("[INFO] etcd revision moved from {} to {} during the snapshot, saving it again\n",
                            before.revision, after.revision));
    }
  };
  auto facts = run();
  if (!facts) olog::Log(facts.error().text());
  return facts;
}

// The steps run in order: manifest, then a docker client for the manifest's image repository, then
// the TLS files; any failure returns before the api is built.
Result<EtcdAPI> NewEtcdAPI() {
  TRY_ASSIGN(ManifestInfo info, getEtcdConfig());
  EtcdAPI api;
  api.name = info.name;
  api.imageRepo = info.imageRepo;
  api.imageVersion = info.imageVersion;
  api.image = info.image;
  auto cli = docker::NewDockerCliWithCreds(api.imageRepo);
  if (!cli) {
    olog::Log(cli.error().text());
    return Fail(cli.error());
  }
  api.dockerCli = std::make_shared<docker::DockerAPI>(std::move(*cli));
  TRY_ASSIGN(api.etcdTLS, CheckEtcdTLSFiles());
  return api;
}

}  // namespace corvane::etcd
