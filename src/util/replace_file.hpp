// Replacing a file's whole content so that a crash leaves the old content or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::utils {

// The temporary name ReplaceFile writes before renaming: ".<name>.corvane-new" beside path. It begins
// with a dot, so programs that act on every file of a directory (the kubelet runs each manifest of its
// static pod directory that does not begin with one) never see a half-made file.
std::string ReplacementName(std::string_view path);

// Writes content to ReplacementName(path), flushes it to disk and renames it over path. The file keeps
// the mode of the one it replaces (new_mode when there is none). Fails with "open <temp>: <reason>" or
// "write <path>: <reason>", leaving path as it was and no temporary file behind.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t new_mode);

// Who owns a file and with which permission bits.
struct FileOwnership {
  mode_t mode = 0600;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The ownership of an existing file; fails with "stat <path>: <reason>".
Result<FileOwnership> OwnershipOf(const std::string& path);

// Writes content to ReplacementName(path) (created with mode 0600, so nobody else can read it while it
// is written), gives it the owner and mode, flushes it, renames it over path and flushes the directory,
// so that once this returns a crash keeps the new content. Fails with "open <temp>: <reason>", "write
// <path>: <reason>" or "sync <dir>: <reason>"; a failure before the rename leaves path as it was and no
// temporary file behind.
Status WriteFileAtomic(const std::string& path, std::string_view content, const FileOwnership& ownership);

// Flushes a directory's entries (renames and removals in it) to disk. Fails with "sync <dir>: <reason>".
Status SyncDirectory(const std::string& dir);

}  // namespace corvane::utils
