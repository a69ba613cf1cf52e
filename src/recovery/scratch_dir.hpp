// A private scratch directory of one check, removed with everything beneath it however the check ends.
#pragma once

#include <string>

#include "util/error.hpp"

namespace corvane::recovery {

class ScratchDir {
 public:
  // Makes "<parent>/<prefix>XXXXXX" (mode 0700). The fixed extraction directory as parent is made
  // private, or refused, as every restore finds it; another parent is made with its missing parents.
  // Fails with "mkdtemp <pattern>: <text>" or the extraction directory's error.
  static Result<ScratchDir> Make(const std::string& parent, const std::string& prefix);

  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();  // a removal that fails is logged

  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace corvane::recovery
