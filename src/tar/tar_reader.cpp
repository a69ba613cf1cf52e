#include "tar/tar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/files.hpp"

namespace corvane::tar {

Result<TarReader> TarReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + utils::ErrnoText(errno));
  struct stat st{};
  bool seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  struct archive* a = archive_read_new();
  if (a == nullptr) {
    ::close(fd);
    return Fail("open " + path + ": " + utils::ErrnoText(ENOMEM));
  }
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  TarReader reader(fd, a, path);
  reader.seekable_ = seekable;
  return reader;
}

TarReader::TarReader(TarReader&& other) noexcept
    : fd_(other.fd_), a_(other.a_), path_(std::move(other.path_)), opened_(other.opened_),
      seekable_(other.seekable_), direct_(other.direct_), data_offset_(other.data_offset_),
      data_size_(other.data_size_) {
  other.fd_ = -1;
  other.a_ = nullptr;
}

TarReader::~TarReader() {
  if (a_ != nullptr) archive_read_free(a_);
  if (fd_ >= 0) ::close(fd_);
}

Error TarReader::lastError() const {
  // A failed read of the file itself is described by the system's text, naming the file rather than
  // the descriptor the reader knows it by.
  int e = archive_errno(a_);
  const char* text = archive_error_string(a_);
  if (e > 0 && text != nullptr && std::string_view(text).starts_with("Error reading fd")) {
    return Error("read " + path_ + ": " + utils::ErrnoText(e));
  }
  if (text != nullptr && *text != '\0') return Error(text);
  return Error(e > 0 ? utils::ErrnoText(e) : "unknown tar reading failure");
}

Result<std::optional<TarEntry>> TarReader::Next() {
  if (!opened_) {
    // The first read happens here (the format is recognised from the first bytes), so a file that
    // cannot be read, such as a directory, fails as a read error.
    if (archive_read_open_fd(a_, fd_, kReadChunk) != ARCHIVE_OK) return std::unexpected(lastError());
    opened_ = true;
  }
  direct_ = false;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarEntry>();
  // A warning (for example a name that the locale cannot show) still delivers the entry as stored.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(lastError());

  TarEntry out;
  const char* name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  out.mode = archive_entry_mode(e);
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (archive_entry_hardlink(e) != nullptr) {
    out.kind = EntryKind::kHardLink;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: out.kind = EntryKind::kDirectory; break;
      case AE_IFLNK: out.kind = EntryKind::kSymlink; break;
      case AE_IFREG: out.kind = EntryKind::kRegular; break;
      default: out.kind = EntryKind::kSpecial; break;
    }
  }
  // Content of a plain entry starts where the headers end, and the reader has consumed exactly those.
  direct_ = seekable_ && out.kind == EntryKind::kRegular && archive_entry_sparse_count(e) == 0 && out.size > 0;
  data_offset_ = archive_filter_bytes(a_, 0);
  data_size_ = out.size;
  return std::optional<TarEntry>(std::move(out));
}

Result<DataBlock> TarReader::Read() {
  // Empty pieces before the end (possible around the holes of a sparse file) are passed over, with a
  // bound so that a damaged archive cannot keep the loop going.
  for (int empty = 0; empty < 4096; ++empty) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a_, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return DataBlock{.data = nullptr, .size = 0, .offset = offset};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(lastError());
    if (size != 0) return DataBlock{.data = static_cast<const std::byte*>(buf), .size = size, .offset = offset};
  }
  return Fail("tar reader made no progress in the entry's content");
}

Result<std::int64_t> TarReader::CopyTo(int out) {
  if (!direct_) return copyPieces(out);
  direct_ = false;
  loff_t in = data_offset_;
  std::int64_t done = 0;
  while (done < data_size_) {
    size_t want = static_cast<size_t>(std::min<std::int64_t>(data_size_ - done, std::int64_t{1} << 26));
    ssize_t n = ::copy_file_range(fd_, &in, out, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return copyPieces(out);  // file systems that cannot copy between these two files
    }
    if (n < 0) return Fail(utils::ErrnoText(errno));
    if (n == 0) break;  // the archive ends inside the content
    done += n;
  }
  return done;
}

Result<std::int64_t> TarReader::copyPieces(int out) {
  std::int64_t written = 0;
  while (true) {
    TRY_ASSIGN(DataBlock block, Read());
    if (block.offset < written) return Fail("content pieces out of order");
    if (block.size == 0) {
      if (block.offset > written) {  // a sparse file ending in a hole
        if (::ftruncate(out, block.offset) != 0) return Fail(utils::ErrnoText(errno));
        written = block.offset;
      }
      return written;
    }
    written = block.offset;  // skips a hole
    const std::byte* p = block.data;
    size_t left = block.size;
    while (left > 0) {
      ssize_t n = ::pwrite(out, p, left, written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(utils::ErrnoText(errno));
      if (n == 0) return Fail("short write");
      p += n;
      left -= static_cast<size_t>(n);
      written += n;
    }
  }
}

}  // namespace corvane::tar
