/*
 * Builds a minimal root file system and runs programs chrooted into it. The constructor copies the
 * sandbox's /etc, /usr, /var and /tmp layers, skipping whiteouts, then adds busybox, the product
 * binary, the base directories and a passwd entry. WriteFile and AddFile place further files
 * through HostPath. RunProgram builds one unshare command line that bind-mounts /proc, /dev and
 * the sandbox into the tree, optionally wraps the rest in strace, and chroots with a cleared
 * environment.
 */
#include "harness/hosts/empty_root.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "exec/spawn.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// The tools busybox stands in for: the shell the stand-ins and the product's scripts run in, and the
// commands the stand-ins use.
constexpr const char* kApplets[] = {"sh", "cat", "printf", "echo", "grep", "sed", "mkdir", "rm", "touch", "test",
                                    "[", "cut", "head", "tail", "tr", "sort", "ls", "env", "chmod", "cp", "mv", "wc",
                                    "true", "false", "sleep", "basename", "dirname", "awk", "id", "uname"};

}  // namespace

EmptyRoot::EmptyRoot(const std::string& binary, const Sandbox& box) : box_root_(box.root()) {
  char tmpl[] = "/tmp/corvane-empty-root-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The node's files first (stand-ins in /usr/sbin, /etc/sysctl.d, ...), then what every run needs. The
  // sandbox's whiteouts stand for files the node lacks; nothing lies beneath them here.
  for (const char* layer : {"/etc", "/usr", "/var", "/tmp"}) {
    fs::create_directories(dir_ + layer);
    const fs::path upper = box.HostPath(layer);
    // Walks only this layer's directory in the sandbox. Each path is mapped by its part relative
    // to that directory, so upper/sysctl.d/a.conf goes to dir_/etc/sysctl.d/a.conf.
    for (fs::recursive_directory_iterator it(upper), end; it != end; ++it) {
      const fs::path to = fs::path(dir_ + layer) / fs::relative(it->path(), upper);
      if (IsWhiteout(it->path())) continue;
      if (it->is_directory()) {
        fs::create_directories(to);
      } else {
        fs::copy(it->path(), to, fs::copy_options::overwrite_existing);
      }
    }
  }
  for (const char* d : {"/bin", "/usr/bin", "/usr/sbin", "/root", "/proc", "/dev", "/var/log"}) {
    fs::create_directories(dir_ + d);
  }
  // The link is relative, so /sbin resolves to usr/sbin both inside the chroot and when viewed
  // from the host.
  fs::create_directory_symlink("usr/sbin", dir_ + "/sbin");
  // This empty directory at the sandbox's own path is the target for RunProgram's bind mount of
  // the sandbox.
  fs::create_directories(dir_ + box_root_);
  fs::copy_file(binary, dir_ + "/usr/bin/corvane", fs::copy_options::overwrite_existing);
  fs::copy_file(kBusybox, dir_ + kBusybox);
  for (const char* applet : kApplets) fs::create_symlink("busybox", dir_ + "/bin/" + applet);
  std::ofstream(dir_ + "/etc/passwd", std::ios::trunc) << "root:x:0:0:root:/root:/bin/sh\n";
  ::chmod(dir_.c_str(), 0755);
}

EmptyRoot::~EmptyRoot() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void EmptyRoot::WriteFile(std::string_view path, const std::string& text, unsigned mode) const {
  const fs::path to = HostPath(path);
  fs::create_directories(to.parent_path());
  std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
  ::chmod(to.c_str(), mode);
}

void EmptyRoot::AddFile(const std::string& from, std::string_view path, unsigned mode) const {
  const fs::path to = HostPath(path);
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
}

RunResult EmptyRoot::RunProgram(std::string_view program, const std::vector<std::string>& args,
                                const RunOptions& opts, const std::string& trace_file,
                                const std::string& traced) const {
  // Binds in the kernel's file systems and the sandbox (its stand-ins log there), then enters the root.
  const std::string script =
      "set -e\n"
      "root=$1; box=$2; shift 2\n"
      "mount --bind /proc \"$root/proc\"\n"
      "mount --rbind /dev \"$root/dev\"\n"
      "mount --bind \"$box\" \"$root$box\"\n"
      "exec \"$@\"\n";
  // The shell gets "empty-root" as $0, the root as $1 and the sandbox as $2. After shift 2, the
  // rest of argv (strace, chroot and the program) is what exec runs once the mounts are in place.
  std::vector<std::string> argv = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "empty-root",
                                   dir_, box_root_};
  if (!trace_file.empty()) {
    for (const char* a : {"strace", "-f", "-qq", "-e"}) argv.emplace_back(a);
    argv.push_back("trace=" + traced);
    argv.emplace_back("-o");
    argv.push_back(trace_file);
  }
  if (el7_kernel_) argv.emplace_back(CORVANE_EL7_KERNEL);
  // env -i drops every inherited variable. PATH searches the sandbox's bin directory before the
  // root's own directories.
  for (const std::string& a : {std::string("chroot"), dir_, std::string("/bin/env"), std::string("-i"),
                               "PATH=" + box_root_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"}) {
    argv.push_back(a);
  }
  bool home_given = false;
  // Variables with an empty value are left out. A HOME key, even with an empty value, still
  // suppresses the HOME=/root default.
  for (const auto& [k, v] : opts.env) {
    if (k == "HOME") home_given = true;
    if (!v.empty()) argv.push_back(k + "=" + v);
  }
  if (!home_given) argv.push_back("HOME=/root");
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  // Inserting at the front in this order yields the enter prefix, then unshare, then "--mount
  // --propagation private --" and the shell.
  argv.insert(argv.begin(), "unshare");
  argv.insert(argv.begin(), enter_.begin(), enter_.end());
  return RunToCompletion(argv, opts.timeout_seconds);
}

}  // namespace corvane::testing
