#include "etcd/etcd_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "etcd/stall_watch.hpp"
#include "util/files.hpp"

namespace corvane::etcd {
namespace {
constexpr size_t kHashSize = 32;
}

struct SnapshotWriter::Impl {
  std::string target;
  std::string temp;
  int fd = -1;
  bool committed = false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // The last bytes seen: they may be the checksum, so they are hashed only once more data follows.
  std::string tail;
  unsigned long long total = 0;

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
  if (!impl_->sha || EVP_DigestInit_ex(impl_->sha.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("snapshot checksum: cannot start SHA-256");
  }
  return Ok();
}

Status SnapshotWriter::Write(std::string_view chunk) {
  TRY_STATUS(impl_->WriteAll(chunk));
  impl_->total += chunk.size();
  impl_->tail.append(chunk);
  if (impl_->tail.size() > kHashSize) {
    size_t hashable = impl_->tail.size() - kHashSize;
    EVP_DigestUpdate(impl_->sha.get(), impl_->tail.data(), hashable);
    impl_->tail.erase(0, hashable);
  }
  return Ok();
}

Result<unsigned long long> SnapshotWriter::Commit() {
  Impl& s = *impl_;
  if (s.total < kHashSize || (s.total - kHashSize) % 512 != 0) {
    return Fail("snapshot stream of " + std::to_string(s.total) + " bytes is incomplete (no checksum at its end)");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s.sha.get(), digest, &len);
  if (len != kHashSize || std::memcmp(digest, s.tail.data(), kHashSize) != 0) {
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
  // Make the rename itself durable.
  std::string dir = s.target.substr(0, s.target.rfind('/') + 1);
  if (dir.empty()) dir = ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return s.total - kHashSize;
}

struct SnapshotChecksum::Impl {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ready = false;
  // The last kHashSize bytes seen are held back: they are hashed only once more data follows.
  std::string tail;
  unsigned long long total = 0;
};

SnapshotChecksum::SnapshotChecksum() : impl_(std::make_unique<Impl>()) {
  impl_->ready = impl_->sha && EVP_DigestInit_ex(impl_->sha.get(), EVP_sha256(), nullptr) == 1;
}
SnapshotChecksum::~SnapshotChecksum() = default;

void SnapshotChecksum::Update(std::string_view chunk) {
  Impl& s = *impl_;
  s.total += chunk.size();
  s.tail.append(chunk);
  if (s.tail.size() > kHashSize) {
    const size_t hashable = s.tail.size() - kHashSize;
    if (s.ready) EVP_DigestUpdate(s.sha.get(), s.tail.data(), hashable);
    s.tail.erase(0, hashable);
  }
}

Status SnapshotChecksum::Finish(std::string_view name) {
  Impl& s = *impl_;
  if (!s.ready) return Fail("snapshot checksum: cannot start SHA-256");
  if (s.total < kHashSize || (s.total - kHashSize) % 512 != 0) {
    return Fail("etcd snapshot " + std::string(name) + " of " + std::to_string(s.total) +
                " bytes is incomplete (no checksum at its end)");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s.sha.get(), digest, &len);
  if (len != kHashSize || std::memcmp(digest, s.tail.data(), kHashSize) != 0) {
    return Fail("etcd snapshot " + std::string(name) + " fails its integrity check");
  }
  return Ok();
}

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
