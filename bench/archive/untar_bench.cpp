// Driver of the extraction benchmark (bench/archive/run.sh).
//   untar_bench make-small ARCHIVE   20,000 files of 1-67 KiB (about 680 MB) in 100 directories
//   untar_bench make-big ARCHIVE     four files of 256 MiB
//   untar_bench extract ARCHIVE DIR  unpacks with corvane's Untar; prints the peak memory in KiB
// Archives are written with the tar library's writer in pax format, contents from a fixed
// pseudo-random sequence, so every run measures the same bytes.
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tar/untar.hpp"

namespace {

// Xorshift generator with a fixed seed, so every Make run draws the same sequence. One instance
// feeds both the file sizes and the file contents, so the two interleave deterministically.
struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Writes only whole 8-byte words, one Next call each. The 1 MiB buffer is a multiple of 8, so it
// is always fully overwritten.
void Fill(std::vector<char>& buf, Rng& rng) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    std::uint64_t v = rng.Next();
    __builtin_memcpy(&buf[i], &v, 8);
  }
}

// Returns false so that callers can write `ok = call == ARCHIVE_OK || Fail(...)` and `return
// Fail(...), 1`.
bool Fail(struct archive* a, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, archive_error_string(a));
  return false;
}

bool AddFile(struct archive* a, const std::string& name, std::int64_t size, Rng& rng, std::vector<char>& buf) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  archive_entry_set_mtime(e, 1700000000, 0);
  // Fail runs only when the header write is not ARCHIVE_OK, and a failed header skips the data
  // loop. The entry is freed on both paths.
  bool ok = archive_write_header(a, e) == ARCHIVE_OK || Fail(a, "header");
  archive_entry_free(e);
  while (ok && size > 0) {
    // Chunk size is the smaller of the bytes left and the buffer size. For example, a
    // 3,000,000-byte file is written as 1,048,576, 1,048,576 and then 902,848.
    size_t n = static_cast<size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(buf.size())));
    // The whole buffer is refilled even for a short last chunk, so the draws used depend on chunk
    // count, not exact size.
    Fill(buf, rng);
    // A short write counts as failure and ends the loop.
    if (archive_write_data(a, buf.data(), n) != static_cast<la_ssize_t>(n)) ok = Fail(a, "data");
    size -= static_cast<std::int64_t>(n);
  }
  return ok;
}

bool AddDir(struct archive* a, const std::string& name) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFDIR);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_mtime(e, 1700000000, 0);
  bool ok = archive_write_header(a, e) == ARCHIVE_OK || Fail(a, "header");
  archive_entry_free(e);
  return ok;
}

int Make(const char* path, bool big) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 1 << 16);
  // The comma expression reports the error and makes the function return exit code 1.
  if (archive_write_open_filename(a, path) != ARCHIVE_OK) return Fail(a, "open"), 1;
  Rng rng;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  if (big) {
    // 256ll << 20 is 268,435,456 bytes, which is 256 full 1 MiB chunks per file.
    for (int i = 0; ok && i < 4; ++i) ok = AddFile(a, "big/file" + std::to_string(i), 256ll << 20, rng, buf);
  } else {
    for (int d = 0; ok && d < 100; ++d) {
      std::string dir = "small/d" + std::to_string(d);
      // Each directory entry is written before its 200 files.
      ok = AddDir(a, dir);
      for (int f = 0; ok && f < 200; ++f) {
        // Next() % 67,584 lies in 0..67,583, so sizes range from 1,024 to 68,607 bytes.
        std::int64_t size = 1024 + static_cast<std::int64_t>(rng.Next() % (66 * 1024));
        ok = AddFile(a, dir + "/f" + std::to_string(f), size, rng, buf);
      }
    }
  }
  // Close runs even after an earlier failure, and a close error also makes the exit code 1.
  if (archive_write_close(a) != ARCHIVE_OK) ok = Fail(a, "close");
  archive_write_free(a);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "make-small" || mode == "make-big") && argc == 3) return Make(argv[2], mode == "make-big");
  if (mode == "extract" && argc == 4) {
    auto st = corvane::tar::Untar(argv[2], argv[3]);
    if (!st) {
      std::fprintf(stderr, "untar: %s\n", st.error().text().c_str());
      return 1;
    }
    // In extract mode ru_maxrss is the peak resident size of this process, which does only the
    // Untar; Linux reports it in KiB.
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
  }
  std::fprintf(stderr, "usage: untar_bench make-small|make-big ARCHIVE | extract ARCHIVE DIR\n");
  return 2;
}
