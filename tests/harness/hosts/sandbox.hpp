// Runs the real corvane binary inside a private mount namespace, so that its fixed paths (/etc, /usr,
// /var, /tmp, /root) land in a scratch directory of the test and the host is never touched.
//
// Every node starts the same whatever the machine holds: /tmp and /root start empty, and the product's
// own paths under /etc, /usr and /var are hidden by whiteouts in the upper layer, so a machine that is a
// node itself, or files other work left there, never show inside. Whatever the harness writes into a
// node goes through WritablePath or MakeDirectory, which keep the machine's files hidden beneath.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/fakes/command.hpp"

namespace corvane::testing {

struct RunOptions {
  std::map<std::string, std::string> env;  // added to a minimal environment (PATH, HOME)
  std::string stdin_text;
  bool as_nobody = false;  // drop to uid/gid 65534 after the mounts
  int timeout_seconds = 120;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Where a fixed path of the node lives on the host while the sandbox exists (its upper layer), for
  // reading what the node wrote. A path the node does not have may be a whiteout there.
  std::string HostPath(std::string_view node_path) const;
  // HostPath of a file or symbolic link the caller is about to create: the directories above it exist in
  // the upper layer, those the sandbox hides made opaque directories (so that the machine's files stay
  // hidden beneath them), and a whiteout at the path itself is gone.
  std::string WritablePath(std::string_view node_path) const;
  // Makes a directory of the node and those above it, as WritablePath does; a new or hidden directory
  // gets `mode` and shows nothing of the machine's. Returns its HostPath.
  std::string MakeDirectory(std::string_view node_path, unsigned mode = 0755) const;
  // Removes a path from the node, whatever the harness or the node wrote there, and hides it again, so
  // that the machine's file of that name does not show through.
  void Remove(std::string_view node_path) const;
  // Reads / writes a file at a node path (through the upper layer). Missing files read as "".
  std::string ReadFile(std::string_view node_path) const;
  void WriteFile(std::string_view node_path, std::string_view content, unsigned mode = 0644) const;
  // Whether the node has written the path (a whiteout is no file).
  bool Exists(std::string_view node_path) const;

  // Puts a stand-in host program first on PATH. It appends its name and arguments, one line per call,
  // to the calls log (Calls()), then runs `body` as /bin/sh with the arguments.
  void AddStandIn(std::string_view name, std::string_view body) const;
  // Every stand-in call so far, in order, as "name arg1 arg2 ...".
  std::vector<std::string> Calls() const;
  // The state directory stand-ins read their answers from ($STATE inside stand-ins).
  std::string StateDir() const { return root_ + "/state"; }

  // Runs the binary with the given arguments (the program name is prepended).
  RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {}) const;
  // Runs an arbitrary command inside the sandbox's namespace.
  RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;

  // Shell commands that mount the sandbox's layers over the node's directories in the mount namespace
  // that runs them (RunCommand's, or a test host's made into a node). Without root_home, /root stays as
  // it is there.
  std::string MountCommands(bool root_home = true) const;

  const std::string& root() const { return root_; }

 private:
  // WritablePath, and with dir_mode MakeDirectory: walks node_path down from its layer, turning whiteouts
  // on the way into opaque directories and making the missing directories.
  std::string Prepare(std::string_view node_path, std::optional<unsigned> dir_mode) const;
  // Puts a whiteout at node_path (or at the first directory above it that the machine lacks) unless it is
  // hidden already.
  void Hide(std::string_view node_path) const;
  // Where the lower layer of node_path lives: the machine's own file, or for /tmp and /root the
  // sandbox's empty directory.
  std::string LowerPath(std::string_view node_path) const;

  std::string root_;
  // Directories of the project's tree under /tmp or /root, bound into every run so that the binary and
  // the files the tests hand it stay reachable.
  std::vector<std::string> kept_;
};

// Whether the file at a host path is an overlay whiteout (a character device 0/0).
bool IsWhiteout(const std::string& host_path);

}  // namespace corvane::testing
