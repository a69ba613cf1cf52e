// A root directory that holds only a self-contained corvane and the files it reads, for running the
// static executable with none of the machine's libraries or configuration in reach: the binary at
// /usr/bin/corvane, /etc/passwd with root's entry, busybox as /bin/sh and the small tools the stand-ins
// use, and the node files of a sandbox (its stand-ins, their state and the files its HostTools wrote).
// The kernel's /proc and /dev are bound in. Runs happen in a private mount namespace under chroot, so
// the machine's directories are untouched; the directory is removed by the destructor.
//
// Runs can be made as on an el7 node's kernel (Linux 3.10): tests/tools/el7_kernel.cpp sets that up
// just before chroot, so the program, and every child it starts, finds none of the system calls later
// kernels added and an old release in uname.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/hosts/sandbox.hpp"

namespace corvane::testing {

// The machine's busybox, from which empty roots and the test engine's images are made.
inline constexpr const char* kBusybox = "/bin/busybox";

class EmptyRoot {
 public:
  // Lays the root out from the given executable and the sandbox's node files (the sandbox must outlive
  // this object: its stand-ins log into it).
  EmptyRoot(const std::string& binary, const Sandbox& box);
  ~EmptyRoot();
  EmptyRoot(const EmptyRoot&) = delete;
  EmptyRoot& operator=(const EmptyRoot&) = delete;

  // Copies a file of the machine into the root at path (parents made), with the given mode.
  void AddFile(const std::string& from, std::string_view path, unsigned mode = 0644) const;
  // Writes text as the file at path in the root (parents made, an existing file replaced), with the mode.
  void WriteFile(std::string_view path, const std::string& text, unsigned mode = 0644) const;
  // Later runs see the kernel of an el7 node: system calls newer than Linux 3.10 fail with ENOSYS and
  // uname reports a 2.6.x release (tests/tools/el7_kernel.cpp).
  void UseEl7Kernel() { el7_kernel_ = true; }
  // Later runs start with this command prefix, outside the root and before its mounts: for example
  // NetworkLab::InHost(k, {}), to run in a test host's network.
  void EnterFirst(std::vector<std::string> prefix) { enter_ = std::move(prefix); }
  // Runs the program at a path inside the root with the arguments, with PATH as in the sandbox,
  // HOME=/root unless opts.env says otherwise (an empty value unsets it) and opts.env added. When
  // trace_file is given, the system calls named in `traced` (strace's -e trace= list; by default every
  // program started and every file opened) are recorded there from chroot on, by every process (strace).
  RunResult RunProgram(std::string_view program, const std::vector<std::string>& args, const RunOptions& opts = {},
                       const std::string& trace_file = "",
                       const std::string& traced = "open,openat,execve") const;
  // RunProgram of /usr/bin/corvane.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& opts = {}) const {
    return RunProgram("/usr/bin/corvane", args, opts);
  }
  // Where a path inside the root lives on the machine.
  std::string HostPath(std::string_view path) const { return dir_ + std::string(path); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string box_root_;
  bool el7_kernel_ = false;
  std::vector<std::string> enter_;
};

}  // namespace corvane::testing
