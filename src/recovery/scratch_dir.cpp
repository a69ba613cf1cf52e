/*
 * Makes a uniquely named temporary directory with mkdtemp and removes it with all its contents
 * when the owning object is destroyed. A moved-from object holds an empty path, so only the last
 * owner removes anything.
 */
#include "recovery/scratch_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "console/log.hpp"
#include "paths.hpp"
#include "tar/target_dir.hpp"
#include "util/files.hpp"

namespace corvane::recovery {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::Make(const std::string& parent, const std::string& prefix) {
  std::string base = parent.ends_with('/') ? parent : parent + "/";
  // Matches only when the slash-terminated parent equals paths::kExtractDir character for
  // character.
  if (base == paths::kExtractDir) {
    // The handle is opened only for its checks and setup of the extraction directory, then
    // dropped.
    TRY_ASSIGN(tar::TargetDir extract, tar::TargetDir::OpenExtractDir());
    (void)extract;
  } else {
    std::error_code ec;
    // A creation error is ignored here; mkdtemp then reports the missing parent.
    fs::create_directories(base, ec);
  }
  std::string pattern = base + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(fmt::format("mkdtemp {}: {}", pattern, utils::ErrnoText(errno)));
  }
  return ScratchDir(pattern);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) olog::Log(fmt::format("removing {} failed: {}", path_, ec.message()));
}

}  // namespace corvane::recovery
