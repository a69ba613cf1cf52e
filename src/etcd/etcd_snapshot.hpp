// Safe writing of an etcd snapshot stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::etcd {

// A saved snapshot file as it was written: its size and the SHA-256 of all of it (etcd's checksum
// included), taken from the writes themselves, so nobody needs to read the file again for them.
struct SnapshotFile {
  std::int64_t size = 0;
  std::string sha256;  // lowercase hexadecimal
};

// Writes a snapshot stream to a file so that the target path only ever holds a complete, verified
// snapshot: the data go to a temporary file beside the target (mode 0600), the SHA-256 that etcd appends
// to the database is checked, the file is synced and then renamed over the target. On any failure the
// temporary file is removed and the target is left as it was. Memory use does not grow with the size.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string target);
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Creates the temporary file.
  Status Open();
  // Appends a chunk of the stream.
  Status Write(std::string_view chunk);
  // Verifies, syncs and renames into place. Returns the size of the database (without the checksum).
  Result<unsigned long long> Commit();
  // The file Commit put in place (empty before it succeeded).
  const SnapshotFile& File() const;
  // Removes the temporary file (also done by the destructor when Commit did not succeed).
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The integrity check of a snapshot given piece by piece: the database (a whole number of 512-byte pages)
// followed by the 32-byte SHA-256 of the database. Memory use does not grow with the size.
class SnapshotChecksum {
 public:
  SnapshotChecksum();
  ~SnapshotChecksum();
  SnapshotChecksum(const SnapshotChecksum&) = delete;
  SnapshotChecksum& operator=(const SnapshotChecksum&) = delete;
  void Update(std::string_view chunk);
  // No error when the pieces so far form a complete snapshot whose checksum matches. Fails with
  // "etcd snapshot <name> of <n> bytes is incomplete (no checksum at its end)" or "etcd snapshot <name>
  // fails its integrity check". Call once.
  Status Finish(std::string_view name);
  // After Finish, whatever it found: the SHA-256 of every piece given (lowercase hexadecimal, "" when the
  // hashing failed) and their size, from the same pass as the check.
  const std::string& Sha256() const;
  unsigned long long size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One snapshot stream as the client reads it from the member.
struct SnapshotStream {
  // The next part of the stream, valid until the next call; nullopt at its end or when it broke off.
  std::function<std::optional<std::string_view>()> read;
  // How the stream ended: no error when the member sent all of it. Called once, after the last read.
  std::function<Status()> finish;
  // Breaks the stream off; may be called from another thread, and a read in progress then returns.
  std::function<void()> cancel;
};

// Reads every part of the stream into sink. The limit bounds each wait for the member's next part, not
// the whole stream, and the time sink takes does not count: a member that sends nothing for `limit` is
// given up on (the stream is broken off). A stream that finish() reports whole succeeds, even if the limit
// ran out as it ended. Fails with "etcd snapshot failed: no data from the member for <n> s" when the
// stream broke off after such a wait, "etcd snapshot failed: <error>" with the stream's own error
// otherwise, or with the sink's error (the stream is then broken off).
Status ReadSnapshotStream(const SnapshotStream& stream, const std::function<Status(std::string_view)>& sink,
                          std::chrono::seconds limit);

// Checks a snapshot file as SnapshotWriter leaves it: the database (a whole number of 512-byte pages)
// followed by the 32-byte SHA-256 of the database. Reads the file in chunks, so memory use does not grow
// with its size. Fails with "open <path>: <text>", "read <path>: <text>", "etcd snapshot <path> of <n>
// bytes is incomplete (no checksum at its end)" or "etcd snapshot <path> fails its integrity check".
Status VerifySnapshotFile(const std::string& path);

}  // namespace corvane::etcd
