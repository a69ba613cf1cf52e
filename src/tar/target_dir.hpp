// Directories that archives are unpacked beneath, resolved without following symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::tar {

// An open directory that entries are written beneath. Paths below it are resolved one component at a
// time relative to it, never through a symbolic link, so a link that already exists under it cannot
// send a write elsewhere. Move-only; closes its descriptors.
class TargetDir {
 public:
  // Opens path as it is named (links in the path itself are the caller's choice), making it and its
  // missing parents with mode 0755 when it does not exist. Fails with "mkdir <dir>: <system text>" or
  // "open <path>: <system text>".
  static Result<TargetDir> OpenOrMake(const std::string& path);

  // The fixed extraction directory: made for this user only (mode 0700) when missing, and given that mode
  // when it has another; refused when it is a symbolic link, not a directory, or belongs to another user
  // (error texts name the directory; "chmod <dir>: <text>" when its mode cannot be set).
  static Result<TargetDir> OpenExtractDir();

  TargetDir(TargetDir&& other) noexcept;
  TargetDir& operator=(TargetDir&& other) noexcept;
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;
  ~TargetDir();

  // The directory as named by its user (used in messages).
  const std::string& path() const { return path_; }

  // A descriptor of the directory rel below this one ("" is this directory; rel is clean: components
  // separated by single "/", none of them "." or ".."), making missing components with mode 0755 when
  // make is true. The descriptor belongs to this object and stays valid until the next call. Fails with
  // "mkdir <dir>: <text>" naming the component that could not be made or opened; a component that is
  // a symbolic link or not a directory is refused.
  Result<int> Dir(std::string_view rel, bool make);

  // A new TargetDir for rel below this one (made with mode 0755 as needed), named new_path in messages.
  Result<TargetDir> Sub(std::string_view rel, std::string new_path);

 private:
  TargetDir(int fd, std::string path) : root_(fd), path_(std::move(path)) {}
  void dropCache();

  int root_ = -1;
  std::string path_;
  std::string cached_rel_;
  int cached_fd_ = -1;
};

}  // namespace corvane::tar
