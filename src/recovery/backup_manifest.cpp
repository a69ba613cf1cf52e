/*
 * Builds, serializes, parses and checks backup manifests. HashFile hashes a file on disk, and
 * DigestArchive hashes each tar entry in one streaming pass, both through the local Sha256
 * wrapper. That same pass keeps the manifest's text and feeds the snapshot to etcd's checksum.
 * MatchManifest compares a parsed manifest with that digest in both directions.
 * CheckArchiveManifest chains DigestArchive, ParseManifest and MatchManifest, logs each failure,
 * and lets an archive without a manifest pass with a warning.
 */
#include "recovery/backup_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "etcd/etcd_snapshot.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "recovery/archive_layout.hpp"
#include "tar/tar_reader.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

// Incremental SHA-256 through OpenSSL's digest interface.
class Sha256 {
 public:
  // ctx_ owns the context and frees it with EVP_MD_CTX_free; size_ counts every byte passed to
  // Update, so an entry's size comes from the same bytes as its hash.
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* data, std::size_t size) {
    EVP_DigestUpdate(ctx_.get(), data, size);
    size_ += static_cast<std::int64_t>(size);
  }
  std::string Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalizing ends the digest, so Hex is called once, after the last Update; each byte becomes
    // two lowercase hex digits, 64 characters for SHA-256.
    EVP_DigestFinal_ex(ctx_.get(), sum, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
    return out;
  }
  std::int64_t size() const { return size_; }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  std::int64_t size_ = 0;
};

}  // namespace

std::string ManifestJson(const BackupManifest& m) {
  // ordered_json keeps insertion order, so the keys come out in the order they are set here;
  // dump(2) indents by two spaces.
  nlohmann::ordered_json j;
  j["format"] = m.format;
  j["created"] = m.created;
  j["release"] = m.release;
  j["tool"] = m.tool;
  j["masters"] = m.masters;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ManifestEntry& e : m.entries) entries.push_back({{"name", e.name}, {"size", e.size}, {"sha256", e.sha256}});
  j["entries"] = entries;
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const ManifestMember& mm : m.etcd.members) {
    members.push_back({{"id", mm.id}, {"name", mm.name}, {"peer_urls", mm.peer_urls}});
  }
  j["etcd"] = {{"master", m.etcd.master},         {"revision", m.etcd.revision},
               {"keys", m.etcd.keys},             {"revision_end", m.etcd.revision_end},
               {"keys_end", m.etcd.keys_end},     {"cluster_id", m.etcd.cluster_id},
               {"members", members}};
  return j.dump(2) + "\n";
}

Result<BackupManifest> ParseManifest(std::string_view text) {
  // Malformed text, a missing key (at) and a wrong type (get) all throw json exceptions, and each
  // one ends up as "manifest.json: <what>"; keys that are not read are ignored.
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    BackupManifest m;
    m.format = j.at("format").get<int>();
    // The format is checked before any other field, so a manifest of another format is refused
    // with this message whatever else it holds.
    if (m.format != 1) return Fail(fmt::format("manifest.json: unknown format {}", m.format));
    m.created = j.at("created").get<std::string>();
    m.release = j.at("release").get<std::string>();
    m.tool = j.at("tool").get<std::string>();
    m.masters = j.at("masters").get<std::vector<std::string>>();
    for (const auto& e : j.at("entries")) {
      m.entries.push_back({e.at("name").get<std::string>(), e.at("size").get<std::int64_t>(),
                           e.at("sha256").get<std::string>()});
    }
    const auto& etcd = j.at("etcd");
    m.etcd.master = etcd.at("master").get<std::string>();
    m.etcd.revision = etcd.at("revision").get<std::int64_t>();
    m.etcd.keys = etcd.at("keys").get<std::int64_t>();
    m.etcd.revision_end = etcd.at("revision_end").get<std::int64_t>();
    m.etcd.keys_end = etcd.at("keys_end").get<std::int64_t>();
    m.etcd.cluster_id = etcd.at("cluster_id").get<std::string>();
    for (const auto& mm : etcd.at("members")) {
      m.etcd.members.push_back({mm.at("id").get<std::string>(), mm.at("name").get<std::string>(),
                                mm.at("peer_urls").get<std::vector<std::string>>()});
    }
    return m;
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("manifest.json: {}", e.what()));
  }
}

Result<ManifestEntry> HashFile(const std::string& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  Sha256 sum;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; errno is saved before close, which could
    // overwrite it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, utils::ErrnoText(err)));
    }
    if (n == 0) break;
    sum.Update(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file yields size 0 and the SHA-256 of empty input.
  return ManifestEntry{name, sum.size(), sum.Hex()};
}

Result<ArchiveDigest> DigestArchive(const std::string& archive) {
  // An open failure is returned as the reader gives it, without the "tar error: " prefix.
  TRY_ASSIGN(tar::TarReader reader, tar::TarReader::Open(archive));
  ArchiveDigest out;
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Error("tar error: " + next.error().text(), next.error()));
    // Next yields an error, an empty optional at the end of the archive, or an entry; at the end
    // the digest gathered so far is returned.
    if (!*next) return out;
    const tar::TarEntry& entry = **next;
    // Directories, symlinks and other kinds are skipped; a hard link has no data read here, so it
    // is recorded with size 0 and the SHA-256 of empty input.
    if (entry.kind != tar::EntryKind::kRegular && entry.kind != tar::EntryKind::kHardLink) continue;
    const std::string name = PlainEntryName(entry.name);
    Sha256 sum;
    std::string text;
    const bool manifest = name == kManifestName;
    // The snapshot's own checksum is checked from the same reads, and the same pass gives its SHA-256.
    std::optional<etcd::SnapshotChecksum> snapshot;
    // Only a regular entry can be the snapshot; its bytes go to the etcd checksum alone, which
    // also supplies the size and SHA-256 recorded for it.
    if (name == kArchivedSnapshot && entry.kind == tar::EntryKind::kRegular) snapshot.emplace();
    if (entry.kind == tar::EntryKind::kRegular) {
      while (true) {
        auto block = reader.Read();
        if (!block) return Fail(Error("tar error: " + block.error().text(), block.error()));
        // A zero-size block marks the end of the entry's data.
        if (block->size == 0) break;
        const std::string_view bytes(reinterpret_cast<const char*>(block->data), block->size);
        if (snapshot) {
          snapshot->Update(bytes);
          continue;
        }
        sum.Update(block->data, block->size);
        if (manifest) text.append(bytes);
      }
    }
    if (snapshot) {
      out.snapshot = true;
      // The integrity outcome is stored, not returned, so a damaged snapshot still yields a digest
      // and it is CheckBackupArchive that refuses it.
      out.snapshotCheck = snapshot->Finish(archive + ":" + std::string(kArchivedSnapshot));
      out.entries.push_back({name, static_cast<std::int64_t>(snapshot->size()), snapshot->Sha256()});
    } else if (manifest) {
      // The manifest's text is kept but gets no entry of its own, so it is never compared with
      // itself.
      out.manifest = std::move(text);
    } else {
      out.entries.push_back({name, sum.size(), sum.Hex()});
    }
  }
}

std::string MasterOfEntry(const BackupManifest& m, const std::string& name) {
  if (const auto id = ParseNodeArchiveName(name)) return id->address;
  return m.etcd.master;
}

Status MatchManifest(const std::string& archive, const BackupManifest& m, const ArchiveDigest& digest) {
  auto differs = [&](const std::string& name, const std::string& what) {
    return Fail(fmt::format("backup {} does not match its manifest: master {}, file {}: {}", archive,
                            MasterOfEntry(m, name), name, what));
  };
  // The map allows lookup by name; when two archive entries share a name, the later one is the one
  // compared.
  std::map<std::string, const ManifestEntry*> found;
  for (const ManifestEntry& e : digest.entries) found[e.name] = &e;
  // Manifest entries are checked first, in manifest order (missing, then size, then hash), and
  // then archive entries the manifest lacks. The first difference is returned: if every listed
  // file matches but there is an extra "notes.txt", the result is "not in the manifest".
  for (const ManifestEntry& want : m.entries) {
    auto it = found.find(want.name);
    if (it == found.end()) return differs(want.name, "missing from the archive");
    const ManifestEntry& got = *it->second;
    if (got.size != want.size) return differs(want.name, fmt::format("{} bytes, the manifest says {}", got.size, want.size));
    if (got.sha256 != want.sha256) return differs(want.name, "SHA-256 differs");
  }
  for (const ManifestEntry& got : digest.entries) {
    const bool listed = std::any_of(m.entries.begin(), m.entries.end(),
                                    [&](const ManifestEntry& e) { return e.name == got.name; });
    if (!listed) return differs(got.name, "not in the manifest");
  }
  return Ok();
}

std::string NoManifestWarning(const std::string& archive) {
  return fmt::format(
      "[WARNING] backup {} has no manifest.json (made by an earlier version): its entries cannot be checked "
      "against one\n",
      archive);
}

Result<std::optional<BackupManifest>> CheckArchiveManifest(const std::string& archive) {
  auto digest = DigestArchive(archive);
  // DigestArchive does not log, so its failure is logged here before it is returned.
  if (!digest) {
    olog::Log(digest.error().text());
    return Fail(digest.error());
  }
  return CheckArchiveManifest(archive, *digest);
}

Result<std::optional<BackupManifest>> CheckArchiveManifest(const std::string& archive, const ArchiveDigest& digest) {
  auto logged = [](const Error& e) {
    olog::Log(e.text());
    return Fail(e);
  };
  // The warning is printed with its line end and logged trimmed; the result is a success holding
  // no manifest, so the caller goes on without a manifest check.
  if (!digest.manifest) {
    olog::Out(NoManifestWarning(archive));
    olog::Log(utils::TrimSpace(NoManifestWarning(archive)));
    return std::optional<BackupManifest>();
  }
  auto manifest = ParseManifest(*digest.manifest);
  // A parse failure is prefixed with the archive, as in "backup <archive>: manifest.json: unknown
  // format 2"; a mismatch keeps MatchManifest's text as it is.
  if (!manifest) return logged(Error(fmt::format("backup {}: {}", archive, manifest.error().text())));
  if (Status st = MatchManifest(archive, *manifest, digest); !st) return logged(st.error());
  return std::optional<BackupManifest>(std::move(*manifest));
}

}  // namespace corvane::recovery
