// Sequential reading of plain tar archives. This is the one place that talks to the tar library; its
// error codes become Error values here and nowhere else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

struct archive;
struct archive_entry;

namespace corvane::tar {

enum class EntryKind {
  kDirectory,
  kSymlink,
  kHardLink,  // carries no content of its own
  kRegular,
  kSpecial,   // named pipe, socket, block or character device, or any other irregular type
};

struct TarEntry {
  std::string name;   // the name in use: after long-name and extended-header records are applied
  EntryKind kind = EntryKind::kRegular;
  mode_t mode = 0;    // type bits and permission bits (set-user-ID, set-group-ID, sticky included)
  std::int64_t size = 0;  // the size recorded for the entry (the expanded size of a sparse file)
};

// One piece of the current entry's content. `size` 0 marks the end of the content; `offset` then is
// where the content ends (beyond the last data for a sparse file ending in a hole).
struct DataBlock {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;
};

// Reads one archive front to back. Only uncompressed tar (ustar, pax, GNU) and zero-length files are
// recognised. The archive file is read in chunks of kReadChunk bytes and entry content is handed out
// from that buffer without copying, so memory stays bounded whatever the archive holds. (A chunk that
// stays within the processor's cache beats a larger one: content is copied in and out of it.)
class TarReader {
 public:
  static constexpr std::size_t kReadChunk = 64 * 1024;

  // Opens the file for reading. Fails with "open <path>: <system text>"; nothing is read yet.
  static Result<TarReader> Open(const std::string& path);

  TarReader(TarReader&& other) noexcept;
  TarReader& operator=(TarReader&&) = delete;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  ~TarReader();  // closes the archive and the file

  // The next entry, or nullopt at the end of the archive. Content of the previous entry not read is
  // skipped. Any damage (a file that is not a tar archive, a bad header, a truncated archive, a read
  // error of the file) fails with the reader's description of it.
  Result<std::optional<TarEntry>> Next();

  // The next piece of the current entry's content (see DataBlock). The block stays valid until the
  // next call. Content that ends before its recorded size fails with the reader's description.
  Result<DataBlock> Read();

  // Writes the current entry's content into out, an empty regular file, and returns the number of
  // bytes the file then holds (the holes of a sparse entry included). Content that ends early returns
  // what was copied, fewer bytes than the entry's size. A plain entry of an archive that is a regular
  // file is copied by the kernel straight from the archive (no pass through this process's memory);
  // otherwise piece by piece through Read(). Fails with the reason only: the reader's description of
  // damage, or the system's text of a write failure.
  Result<std::int64_t> CopyTo(int out);

 private:
  TarReader(int fd, struct archive* a, std::string path) : fd_(fd), a_(a), path_(std::move(path)) {}
  Error lastError() const;

  int fd_ = -1;
  struct archive* a_ = nullptr;
  Result<std::int64_t> copyPieces(int out);

  std::string path_;
  bool opened_ = false;
  bool seekable_ = false;     // the archive is a regular file
  bool direct_ = false;       // the current entry's content lies in one piece at data_offset_
  std::int64_t data_offset_ = 0;
  std::int64_t data_size_ = 0;
};

}  // namespace corvane::tar
