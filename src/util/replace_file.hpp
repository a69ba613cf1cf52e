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

}  // namespace corvane::utils
