#include "etcd/etcd_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "etcd/stall_watch.hpp"
#include "util/files.hpp"

namespace corvane::etcd {
namespace {
constexpr size_t kHashSize = 32;
}  // namespace

// The two SHA-256 sums of a snapshot given piece by piece, from one pass over it: the database's (all
// but the last kHashSize bytes, which may be etcd's checksum and are hashed only once more data follows)
// and the whole file's, which finishes a copy of the database's running sum with those last bytes.
class SnapshotSums {
 public:
  SnapshotSums() : db_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ready_ = db_ && EVP_DigestInit_ex(db_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ready() const { return ready_; }
  unsigned long long total() const { return total_; }

  void Update(std::string_view chunk) {
    total_ += chunk.size();
    tail_.append(chunk);
    if (tail_.size() > kHashSize) {
      const size_t hashable = tail_.size() - kHashSize;
      if (ready_) EVP_DigestUpdate(db_.get(), tail_.data(), hashable);
      tail_.erase(0, hashable);
    }
  }

  // Whether the pieces have the shape of a snapshot: whole 512-byte pages, then the checksum.
  bool Complete() const { return total_ >= kHashSize && (total_ - kHashSize) % 512 == 0; }

  struct Sums {
    bool checksum_matches = false;  // the last kHashSize bytes are the database's SHA-256
    std::string whole;              // the SHA-256 of every byte, lowercase hexadecimal
  };
  // Finishes both sums; call once. nullopt when the hashing itself failed.
  std::optional<Sums> Finish() {
    if (!ready_) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> whole(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!whole || EVP_MD_CTX_copy_ex(whole.get(), db_.get()) != 1) return std::nullopt;
    unsigned char db_sum[EVP_MAX_MD_SIZE];
    unsigned char whole_sum[EVP_MAX_MD_SIZE];
    unsigned int db_len = 0;
    unsigned int whole_len = 0;
    if (EVP_DigestUpdate(whole.get(), tail_.data(), tail_.size()) != 1 ||
        EVP_DigestFinal_ex(whole.get(), whole_sum, &whole_len) != 1 ||
        EVP_DigestFinal_ex(db_.get(), db_sum, &db_len) != 1) {
      return std::nullopt;
    }
    Sums sums;
    sums.checksum_matches =
        db_len == kHashSize && tail_.size() == kHashSize && std::memcmp(db_sum, tail_.data(), kHashSize) == 0;
    for (unsigned int i = 0; i < whole_len; ++i) sums.whole += fmt::format("{:02x}", whole_sum[i]);
    return sums;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> db_;
  bool ready_ = false;
  std::string tail_;
  unsigned long long total_ = 0;
};

struct SnapshotWriter::Impl {
  std::string target;
  std::string temp;
  int fd = -1;
  bool committed = false;
  SnapshotSums sums;
  SnapshotFile file;

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("write " + temp + ": " + utils::ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
};

SnapshotWriter::SnapshotWriter(std::string target) : impl_(std::make_unique<Impl>()) {
  impl_->target = std::move(target);
}

SnapshotWriter::~SnapshotWriter() {
  if (!impl_->committed) Abort();
}

Status SnapshotWriter::Open() {
  impl_->temp = impl_->target + ".part";
  ::unlink(impl_->temp.c_str());
  impl_->fd = ::open(impl_->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl_->fd < 0) return Fail("create " + impl_->temp + ": " + utils::ErrnoText(errno));
  if (!impl_->sums.ready()) return Fail("snapshot checksum: cannot start SHA-256");
  return Ok();
}

Status SnapshotWriter::Write(std::string_view chunk) {
  TRY_STATUS(impl_->WriteAll(chunk));
  impl_->sums.Update(chunk);
  return Ok();
}

Result<unsigned long long> SnapshotWriter::Commit() {
  Impl& s = *impl_;
  const unsigned long long total = s.sums.total();
  if (!s.sums.Complete()) {
    return Fail("snapshot stream of " + std::to_string(total) + " bytes is incomplete (no checksum at its end)");
  }
  const std::optional<SnapshotSums::Sums> sums = s.sums.Finish();
  if (!sums || !sums->checksum_matches) {
    return Fail("snapshot checksum mismatch: the stream was damaged or cut short");
  }
  if (::fsync(s.fd) != 0) return Fail("fsync " + s.temp + ": " + utils::ErrnoText(errno));
  if (::close(s.fd) != 0) {
    s.fd = -1;
    return Fail("close " + s.temp + ": " + utils::ErrnoText(errno));
  }
  s.fd = -1;
  if (::rename(s.temp.c_str(), s.target.c_str()) != 0) {
    return Fail("rename " + s.temp + " " + s.target + ": " + utils::ErrnoText(errno));
  }
  s.committed = true;
  s.file = SnapshotFile{.size = static_cast<std::int64_t>(total), .sha256 = sums->whole};
  // Make the rename itself durable.
  std::string dir = s.target.substr(0, s.target.rfind('/') + 1);
  if (dir.empty()) dir = ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return total - kHashSize;
}

const SnapshotFile& SnapshotWriter::File() const { return impl_->file; }

struct SnapshotChecksum::Impl {
  SnapshotSums sums;
  std::string whole;
};

SnapshotChecksum::SnapshotChecksum() : impl_(std::make_unique<Impl>()) {}
SnapshotChecksum::~SnapshotChecksum() = default;

void SnapshotChecksum::Update(std::string_view chunk) { impl_->sums.Update(chunk); }

Status SnapshotChecksum::Finish(std::string_view name) {
  SnapshotSums& s = impl_->sums;
  if (!s.ready()) return Fail("snapshot checksum: cannot start SHA-256");
  const std::optional<SnapshotSums::Sums> sums = s.Finish();
  if (sums) impl_->whole = sums->whole;
  if (!s.Complete()) {
    return Fail("etcd snapshot " + std::string(name) + " of " + std::to_string(s.total()) +
                " bytes is incomplete (no checksum at its end)");
  }
  if (!sums || !sums->checksum_matches) {
    return Fail("etcd snapshot " + std::string(name) + " fails its integrity check");
  }
  return Ok();
}

const std::string& SnapshotChecksum::Sha256() const { return impl_->whole; }
unsigned long long SnapshotChecksum::size() const { return impl_->sums.total(); }

Status VerifySnapshotFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + utils::ErrnoText(errno));
  SnapshotChecksum sum;
  std::string buf(64 * 1024, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail("read " + path + ": " + utils::ErrnoText(e));
    }
    if (n == 0) break;
    sum.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return sum.Finish(path);
}

Status ReadSnapshotStream(const SnapshotStream& stream, const std::function<Status(std::string_view)>& sink,
                          std::chrono::seconds limit) {
  // Only the waits for the member count: the watch is paused while a part is written, however slow the
  // disk.
  StallWatch watch(limit, stream.cancel);
  while (true) {
    std::optional<std::string_view> chunk = stream.read();
    watch.Pause();
    if (!chunk) break;
    if (Status w = sink(*chunk); !w) {
      stream.cancel();
      (void)stream.finish();
      return w;
    }
    watch.Resume();
  }
  // A stream the member ended whole is kept even when the watch fired as it ended (the cancel came too
  // late to break it); only a stream that broke off is put down to the stall.
  Status st = stream.finish();
  if (st) return Ok();
  if (watch.stalled()) {
    return Fail("etcd snapshot failed: no data from the member for " + std::to_string(limit.count()) + " s");
  }
  return Fail("etcd snapshot failed: " + st.error().text());
}

void SnapshotWriter::Abort() {
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
  if (!impl_->temp.empty() && !impl_->committed) ::unlink(impl_->temp.c_str());
}

}  // namespace corvane::etcd
