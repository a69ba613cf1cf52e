#include "harness/hosts/sandbox.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "exec/spawn.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/owned_scratch.hpp"
#include "paths.hpp"
#include "util/strings.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// Layers over the machine's own directories; each gets an upper and a work directory.
const char* const kMachineLayers[] = {"/etc", "/usr", "/var"};
// Layers over empty directories of the sandbox: nothing of the machine's /tmp or of root's home
// (start-up files, kubeconfig, Docker credentials, SSH keys) reaches a node.
const char* const kEmptyLayers[] = {"/tmp", "/root"};

// Extended attribute that overlayfs reads on an upper directory; the value "y" makes the directory
// opaque, so nothing of the lower layer merges into it.
constexpr const char* kOpaque = "trusted.overlay.opaque";

// What the product owns under the machine's layers, hidden in every sandbox; besides paths.hpp's,
// /var/lib/kubelet, what kubeadm and the kubelet keep on a node the product sets up.
std::vector<std::string> ProductPaths() {
  std::vector<std::string> out;
  // Trailing slashes are trimmed but a lone "/" is kept, so "/etc/kubernetes/" becomes
  // "/etc/kubernetes" before SplitNodePath walks it.
  for (std::string_view p :
       {paths::kKubernetesDir, paths::kEtcdDataDir, paths::kAddonTemplateDir, paths::kKeepalivedDir,
        paths::kCniStateDir, paths::kLogFile, paths::kKubeletDropInDir, paths::kSysctlK8sConf, paths::kKubeletSysconfig,
        paths::kInstalledBinary, paths::kRegistryScript, std::string_view("/var/lib/kubelet")}) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    out.emplace_back(p);
  }
  return out;
}

// Wraps the string in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Appends errno's message, so it must be called right after the failing system call.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno)); }

// Exact match only: "/etc" is a layer, "/etc/x" is not.
bool IsLayer(std::string_view dir) {
  for (const char* l : kMachineLayers) {
    if (dir == l) return true;
  }
  for (const char* l : kEmptyLayers) {
    if (dir == l) return true;
  }
  return false;
}

bool IsEmptyLayer(std::string_view dir) {
  for (const char* l : kEmptyLayers) {
    if (dir == l) return true;
  }
  return false;
}

// A node path as its layer ("/etc") and the names below it.
struct Split {
  std::string layer;
  std::vector<std::string> names;
};

// Normalizes lexically (no symbolic links are resolved); "/etc//kubernetes/./admin.conf" gives
// layer "/etc" and names {"kubernetes", "admin.conf"}. A bare layer or a path under any other top
// directory throws.
Split SplitNodePath(std::string_view node_path) {
  Split out;
  for (const fs::path& name : fs::path(node_path).lexically_normal()) {
    // Skips the root element and the empty element that a trailing slash leaves after
    // normalization.
    if (name.empty() || name == "/") continue;
    if (out.layer.empty()) {
      out.layer = "/" + name.string();
    } else {
      out.names.push_back(name.string());
    }
  }
  if (!IsLayer(out.layer) || out.names.empty()) {
    throw std::invalid_argument("sandbox: " + std::string(node_path) + " is not beneath a layer of the sandbox");
  }
  return out;
}

// lgetxattr does not follow a symbolic link; with a two-byte buffer only a one-byte value of "y"
// counts, and a longer value fails and reads as not opaque.
bool IsOpaque(const std::string& dir) {
  char value[2] = {};
  return ::lgetxattr(dir.c_str(), kOpaque, value, sizeof value) == 1 && value[0] == 'y';
}

// A 0/0 character device is overlayfs's whiteout; mknod fails if anything already sits at the
// path.
void MakeWhiteout(const std::string& upper) {
  if (::mknod(upper.c_str(), S_IFCHR, ::makedev(0, 0)) != 0) Fail("mknod " + upper);
}

// An upper-layer directory that shows nothing of the lower layers.
void MakeOpaqueDirectory(const std::string& upper, unsigned mode) {
  // Created at 0700 and then set with chmod, because mkdir's mode passes through the umask and
  // chmod's does not, so sticky or group bits in `mode` survive.
  if (::mkdir(upper.c_str(), 0700) != 0) Fail("mkdir " + upper);
  if (::chmod(upper.c_str(), mode) != 0) Fail("chmod " + upper);
  if (::lsetxattr(upper.c_str(), kOpaque, "y", 1, 0) != 0) Fail("setting " + std::string(kOpaque) + " on " + upper);
}

// An upper-layer directory merged with the lower layer's directory `lower` ("" when none shows): with
// its mode and owner, as the node sees them, or with `mode` when there is none.
void MakeUpperDirectory(const std::string& upper, const std::string& lower, unsigned mode) {
  if (::mkdir(upper.c_str(), 0700) != 0) Fail("mkdir " + upper);
  struct stat st {};
  // lstat does not follow symbolic links, so a lower symbolic link to a directory counts as no
  // directory and `mode` is used.
  if (!lower.empty() && ::lstat(lower.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::chown(upper.c_str(), st.st_uid, st.st_gid) != 0) Fail("chown " + upper);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    mode = st.st_mode & 07777;
  }
  if (::chmod(upper.c_str(), mode) != 0) Fail("chmod " + upper);
}

// The project's directories the binary, its support files and the tests' inputs live in, those
// beneath an empty layer (a clone under /tmp or /root); none inside another.
std::vector<std::string> KeptDirectories() {
  std::vector<std::string> dirs = {CORVANE_SOURCE_DIR, CORVANE_BUILD_DIR, CORVANE_STATIC_BUILD_DIR};
  if (const char* s = std::getenv("CORVANE_STATIC_BUILD_DIR"); s != nullptr && *s != '\0') dirs.emplace_back(s);
  std::vector<std::string> under;
  for (const std::string& d : dirs) {
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(d, ec);
    // Skips paths that cannot be resolved, non-directories and paths of two or fewer elements,
    // such as "/" or "/tmp" itself; "/tmp/clone" has three.
    if (ec || !fs::is_directory(dir, ec) || std::distance(dir.begin(), dir.end()) <= 2) continue;
    if (IsEmptyLayer("/" + std::next(dir.begin())->string())) under.push_back(dir.string());
  }
  // Sorting places a parent just before its descendants, so "/tmp/p/build" coming right after
  // "/tmp/p" is skipped, as is a repeated entry.
  std::sort(under.begin(), under.end());
  std::vector<std::string> out;
  for (const std::string& d : under) {
    if (!out.empty() && (d == out.back() || d.starts_with(out.back() + "/"))) continue;
    out.push_back(d);
  }
  return out;
}

}  // namespace

// lstat is used so that a symbolic link at the path is never mistaken for its target.
bool IsWhiteout(const std::string& host_path) {
  struct stat st {};
  return ::lstat(host_path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(0, 0);
}

Sandbox::Sandbox() {
  // Outside every directory the sandbox layers over, so what stand-ins write inside is seen outside.
  root_ = MakeOwnedScratch("/run", "corvane-sandbox-");
  try {
    ::chmod(root_.c_str(), 0755);
    for (const char* dir : kMachineLayers) {
      fs::create_directories(root_ + "/upper" + dir);
      fs::create_directories(root_ + "/work" + dir);
    }
    for (const char* dir : kEmptyLayers) {
      // The empty layers also get a lower directory, because their overlay's lower layer is this
      // empty tree rather than the machine's directory.
      for (const char* tree : {"/upper", "/work", "/lower"}) fs::create_directories(root_ + tree + dir);
    }
    // The merged directory takes its mode from the upper layer, so /tmp is made sticky and
    // world-writable and /root private in both trees.
    for (const char* tree : {"/upper", "/lower"}) {
      ::chmod((root_ + tree + "/tmp").c_str(), 01777);
      ::chmod((root_ + tree + "/root").c_str(), 0700);
    }
    // Their mount points, in the empty lower layer so that the node's own files stay as they are.
    kept_ = KeptDirectories();
    // Index i ties each kept directory to its aside mount point keep/i, which MountCommands relies
    // on.
    for (size_t i = 0; i < kept_.size(); ++i) {
      fs::create_directories(root_ + "/lower" + kept_[i]);
      fs::create_directories(root_ + "/keep/" + std::to_string(i));
    }
    // Runs only after the upper trees exist, because Hide creates directories and whiteouts inside
    // them.
    for (const std::string& path : ProductPaths()) Hide(path);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(StateDir());
    std::ofstream(root_ + "/calls.log").close();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Sandbox::HostPath(std::string_view node_path) const { return root_ + "/upper" + std::string(node_path); }

// For example, "/root/.kube" maps to root_/lower/root/.kube, while "/etc/hosts" stays the
// machine's own "/etc/hosts".
std::string Sandbox::LowerPath(std::string_view node_path) const {
  const Split split = SplitNodePath(node_path);
  return IsEmptyLayer(split.layer) ? root_ + "/lower" + std::string(node_path) : std::string(node_path);
}

// For example, hiding /var/lib/kubelet with nothing in the upper layer: /var/lib exists on the
// machine, so an upper /var/lib copying its owner and mode is made, and the last name "kubelet"
// becomes a whiteout.
void Sandbox::Hide(std::string_view node_path) const {
  const Split split = SplitNodePath(node_path);
  std::string node = split.layer;
  for (size_t i = 0; i < split.names.size(); ++i) {
    const bool last = i + 1 == split.names.size();
    node += "/" + split.names[i];
    const std::string upper = HostPath(node);
    struct stat st {};
    if (::lstat(upper.c_str(), &st) == 0) {
      if (IsWhiteout(upper)) return;
      // A real entry already at the path would be lost by a whiteout, so it is refused; Remove
      // deletes it before calling Hide.
      if (last) throw std::logic_error("sandbox: hiding " + node + ", which the node holds");
      if (!S_ISDIR(st.st_mode)) throw std::runtime_error("sandbox: " + node + " is not a directory in the node");
      if (IsOpaque(upper)) return;  // nothing of the machine's shows beneath it
      continue;
    }
    // A whiteout where the machine has nothing either: the node keeps lacking it when the machine gains
    // it, and no directory appears that the machine lacks.
    const std::string lower = LowerPath(node);
    if (last || ::lstat(lower.c_str(), &st) != 0) return MakeWhiteout(upper);
    if (!S_ISDIR(st.st_mode)) {
      throw std::runtime_error("sandbox: " + node + " is not a directory on this machine; " + std::string(node_path) +
                               " cannot be hidden");
    }
    MakeUpperDirectory(upper, lower, 0755);
  }
}

// lower_shows records whether the machine's directory still merges at the current depth. Once a
// whiteout has been replaced by an opaque directory, or an opaque directory has been met, new
// directories below it get `mode` instead of copying a machine directory that no longer shows.
std::string Sandbox::Prepare(std::string_view node_path, std::optional<unsigned> dir_mode) const {
  const Split split = SplitNodePath(node_path);
  std::string node = split.layer;
  bool lower_shows = true;  // until a directory on the way hides the machine's
  for (size_t i = 0; i < split.names.size(); ++i) {
    const bool last = i + 1 == split.names.size();
    const bool make = !last || dir_mode.has_value();
    // Only the last name of MakeDirectory takes dir_mode; directories above it fall back to 0755
    // when no lower directory exists to copy.
    const unsigned mode = last && dir_mode ? *dir_mode : 0755;
    node += "/" + split.names[i];
    const std::string upper = HostPath(node);
    struct stat st {};
    if (::lstat(upper.c_str(), &st) != 0) {
      if (!make) break;
      MakeUpperDirectory(upper, lower_shows ? LowerPath(node) : "", mode);
    } else if (IsWhiteout(upper)) {
      if (::unlink(upper.c_str()) != 0) Fail("unlink " + upper);
      lower_shows = false;
      if (!make) break;
      MakeOpaqueDirectory(upper, mode);
    } else if (S_ISDIR(st.st_mode)) {
      lower_shows = lower_shows && !IsOpaque(upper);
    } else if (make) {
      throw std::runtime_error("sandbox: " + node + " is not a directory in the node");
    }
  }
  return HostPath(node_path);
}

std::string Sandbox::WritablePath(std::string_view node_path) const { return Prepare(node_path, std::nullopt); }

std::string Sandbox::MakeDirectory(std::string_view node_path, unsigned mode) const { return Prepare(node_path, mode); }

void Sandbox::Remove(std::string_view node_path) const {
  const Split split = SplitNodePath(node_path);
  std::string node = split.layer;
  // Only the directories above are checked; a whiteout on any of them means the path is already
  // hidden.
  for (size_t i = 0; i + 1 < split.names.size(); ++i) {
    node += "/" + split.names[i];
    if (IsWhiteout(HostPath(node))) return;  // nothing beneath a hidden directory
  }
  std::error_code ec;
  fs::remove_all(HostPath(node_path), ec);
  if (ec) throw std::runtime_error("sandbox: removing " + std::string(node_path) + ": " + ec.message());
  // Must follow the removal, since Hide throws when a real entry is still there.
  Hide(node_path);
}

std::string Sandbox::ReadFile(std::string_view node_path) const {
  if (IsWhiteout(HostPath(node_path))) return "";
  return Slurp(HostPath(node_path));
}

// WritablePath first makes the parent directories and removes any whiteout at the path.
void Sandbox::WriteFile(std::string_view node_path, std::string_view content, unsigned mode) const {
  const std::string p = WritablePath(node_path);
  // The temporary stream closes at the end of this statement, before chmod; chmod sets the mode
  // even on an existing file, whose old mode the write would otherwise keep.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// Looks only at the upper layer, so a machine file merged from below does not count.
bool Sandbox::Exists(std::string_view node_path) const {
  std::error_code ec;
  return fs::exists(HostPath(node_path), ec) && !IsWhiteout(HostPath(node_path));
}

void Sandbox::AddStandIn(std::string_view name, std::string_view body) const {
  std::string path = root_ + "/bin/" + std::string(name);
  std::ofstream f(path, std::ios::trunc);
  // Each call logs the name and then each argument after a space, ending with a newline; "kubeadm
  // init x" becomes one line. $@ is left intact for the body.
  f << "#!/bin/sh\n"
    << "STATE=" << ShellQuote(StateDir()) << "\n"
    << "printf '%s' " << ShellQuote(name) << " >> " << ShellQuote(root_ + "/calls.log") << "\n"
    << "for a in \"$@\"; do printf ' %s' \"$a\" >> " << ShellQuote(root_ + "/calls.log") << "; done\n"
    << "echo >> " << ShellQuote(root_ + "/calls.log") << "\n"
    << body << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> Sandbox::Calls() const {
  std::ifstream in(root_ + "/calls.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& opts) const {
  std::vector<std::string> argv = {CORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, opts);
}

// The mounts run under set -e, so a failed mount stops the script before the command starts.
RunResult Sandbox::RunCommand(const std::vector<std::string>& argv, const RunOptions& opts) const {
  std::ostringstream script;
  script << "set -e\n" << MountCommands();
  if (!opts.stdin_text.empty()) {
    // The input file lies under /run, outside every overlaid directory, so the shell can still
    // read it after the mounts.
    std::ofstream(root_ + "/stdin", std::ios::trunc) << opts.stdin_text;
    script << "exec < " << ShellQuote(root_ + "/stdin") << "\n";
  }
  script << "set +e\n";
  // This exec replaces the shell, so the plain exec after it runs only when as_nobody is false.
  if (opts.as_nobody) script << "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"\n";
  script << "exec \"$@\"\n";

  // env applies its assignments in order, so an entry from opts.env such as HOME overrides the
  // default given here.
  std::vector<std::string> cmd = {"env", "-i", "PATH=" + root_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root"};
  for (const auto& [k, v] : opts.env) cmd.push_back(k + "=" + v);
  // With private propagation the mounts stay in the new namespace and are gone when it exits;
  // "sandbox" becomes $0 and argv becomes $@.
  for (const char* s : {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c"}) {
    cmd.emplace_back(s);
  }
  cmd.push_back(script.str());
  cmd.push_back("sandbox");
  cmd.insert(cmd.end(), argv.begin(), argv.end());

  return RunToCompletion(cmd, opts.timeout_seconds);
}

// Three phases: each kept directory is bound aside to keep/i, the overlays are mounted, and each
// aside is then bound back onto its mount point in the empty lower layer and unmounted.
std::string Sandbox::MountCommands(bool root_home) const {
  std::ostringstream script;
  auto layered = [&](std::string_view dir) { return root_home || dir != "/root"; };
  // The project's directories under an empty layer: bound aside first, bound back once it is mounted.
  for (size_t i = 0; i < kept_.size(); ++i) {
    // Without root_home, /root is not overlaid, so kept directories under it stay reachable and
    // are not bound.
    if (!layered(SplitNodePath(kept_[i]).layer)) continue;
    script << "mount --bind " << ShellQuote(kept_[i]) << " " << ShellQuote(root_ + "/keep/" + std::to_string(i)) << "\n";
  }
  auto mount = [&](std::string_view dir, const std::string& lower) {
    // Machine layers use the machine directory itself as the lower layer, so files the sandbox
    // leaves alone show through unchanged.
    script << "mount -t overlay overlay -o lowerdir=" << lower << ",upperdir=" << root_ << "/upper" << dir
           << ",workdir=" << root_ << "/work" << dir << " " << dir << "\n";
  };
  for (const char* dir : kMachineLayers) mount(dir, dir);
  for (const char* dir : kEmptyLayers) {
    if (layered(dir)) mount(dir, root_ + "/lower" + dir);
  }
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (!layered(SplitNodePath(kept_[i]).layer)) continue;
    const std::string aside = ShellQuote(root_ + "/keep/" + std::to_string(i));
    script << "mount --bind " << aside << " " << ShellQuote(kept_[i]) << "\numount " << aside << "\n";
  }
  return script.str();
}

}  // namespace corvane::testing
