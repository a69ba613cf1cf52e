// Where one restore unpacks on each node it unpacks on, and the lock that lets one restore at a time do so:
// a fresh directory of its own under the extraction directory, made private first, and an exclusive flock
// on "restore.lock" there, held for the restore's lifetime. A lock is a property of an open file, so a run
// that is killed cannot leave it held.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "exec/ssh.hpp"
#include "util/error.hpp"

namespace corvane::recovery {

// The lock file, in the extraction directory ("/tmp/.kubeadm/restore.lock").
std::string RestoreLockPath();

// How long the lock is held for a caller that is gone, and how long a restore waits for it. On another
// master the lock is held by a command whose caller beats on its input (exec::kRemoteHeartbeat): when the
// beats stop for `silence` (the first master was cut off or killed and its session there never ends), the
// command lets go. A restore therefore waits up to `wait` (longer than that) for a held lock before it
// fails: run again at once after a cut-off restore, it finds the lock free.
struct LockTimes {
  std::chrono::seconds silence{15};
  std::chrono::seconds wait{25};
};

// The line that tells where a failed restore left what it unpacked: "the files unpacked for this restore
// are kept in <where> (for root only)\n".
std::string KeptLine(std::string_view where);

// This node's part: the lock and the directory.
class RestoreWorkspace {
 public:
  // Makes the extraction directory private (as extractOnly does; its errors are returned as they are),
  // takes the lock (waiting up to LockTimes{}.wait, polled through the clock seam), then makes "<extraction directory>restore-XXXXXX/" (mode 0700).
  // Fails, logged, with "another restore is running on this node: <lock> is locked" when another process
  // holds the lock, "open <lock>: <text>", or "mkdtemp <pattern>: <text>".
  static Result<RestoreWorkspace> Open();

  RestoreWorkspace(RestoreWorkspace&& other) noexcept;
  RestoreWorkspace& operator=(RestoreWorkspace&&) = delete;
  RestoreWorkspace(const RestoreWorkspace&) = delete;
  RestoreWorkspace& operator=(const RestoreWorkspace&) = delete;
  // Releases the lock (as Close(false), without its line, when Close was not called).
  ~RestoreWorkspace();

  // The directory, ending in "/".
  const std::string& dir() const { return dir_; }

  // Ends the restore's use of this node: when it succeeded the directory is removed; otherwise it stays
  // (for root only) and KeptLine(dir) is printed, unless nothing was unpacked into it (it is removed). Then the lock file is removed and the lock released.
  // Only the first call counts.
  void Close(bool succeeded);

 private:
  RestoreWorkspace(int lock_fd, std::string dir) : lock_fd_(lock_fd), dir_(std::move(dir)) {}
  void release();

  int lock_fd_ = -1;
  std::string dir_;
};

// The same on another master, over SSH: a command that makes the extraction directory private there,
// takes the same lock, makes the directory, prints it and then holds the lock until its session ends
// (exec::RemoteStart). An older peer needs nothing new for it: it runs in the remote shell with the
// host's own tools (flock, mktemp, stat).
class RemoteWorkspace {
 public:
  // Fails, logged with the remote outputs, with "<node>: <what the remote command printed on its error
  // output>" (such as "another restore is running on this node: /tmp/.kubeadm/restore.lock is locked"),
  // or "<node>: <error>" when it printed nothing, or "<node>: unexpected restore directory <text>".
  static Result<RemoteWorkspace> Open(const exec::SshConfig& ssh, const std::string& node);

  const std::string& node() const { return node_; }
  // The directory there, ending in "/".
  const std::string& dir() const { return dir_; }

  // When the restore succeeded, removes the directory there ("rm -rf" over SSH; a failure is logged and
  // the line below printed instead); otherwise prints KeptLine("<node>:<dir>"). Then ends the session,
  // which releases the lock there. Only the first call counts.
  void Close(const exec::SshConfig& ssh, bool succeeded);

 private:
  RemoteWorkspace(std::string node, std::string dir, std::unique_ptr<exec::RemoteSession> session)
      : node_(std::move(node)), dir_(std::move(dir)), session_(std::move(session)) {}

  std::string node_;
  std::string dir_;
  std::unique_ptr<exec::RemoteSession> session_;
};

// The shell command RemoteWorkspace runs (over SSH; the login shell starts bash with the script): prints
// the directory it made on its first line, then holds the lock until its standard input ends or stays
// silent for times.silence, and removes the lock file. Exit status 1 with a line on the error output when
// the directory cannot be made private or the lock is still held after times.wait.
std::string RemoteWorkspaceCommand(const LockTimes& times = {});

}  // namespace corvane::recovery
