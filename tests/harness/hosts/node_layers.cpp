#include "harness/hosts/node_layers.hpp"

#include <filesystem>
#include <vector>

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// `cmake --install` of the build tree, as on a node: staged aside, then copied into the node through the
// sandbox, which keeps the machine's files at the product's paths hidden. "" or what failed.
std::string InstallProduct(const Sandbox& box) {
  const std::string stage = box.root() + "/install";
  RunResult r = RunToCompletion(
      {"env", "DESTDIR=" + stage, "cmake", "--install", CORVANE_BUILD_DIR, "--prefix", "/usr/local"}, 120);
  if (r.status != 0) return "cmake --install failed: " + r.out + r.err;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = "/" + fs::relative(it->path(), stage).string();
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      if (it.depth() > 0) box.MakeDirectory(node, static_cast<unsigned>(st.permissions()) & 07777);
      continue;
    }
    const std::string to = box.WritablePath(node);
    fs::remove(to);
    fs::copy(it->path(), to, fs::copy_options::copy_symlinks);
  }
  if (ec) return "copying the installed files: " + ec.message();
  fs::remove_all(stage, ec);
  return "";
}

}  // namespace

std::string LayNode(const TestHosts& hosts, int k, const Sandbox& box, const NodeLayout& layout) {
  if (layout.install_product) {
    if (std::string failed = InstallProduct(box); !failed.empty()) return failed;
  }
  const std::string binary = box.WritablePath("/usr/bin/corvane");
  std::error_code ec;
  fs::remove(binary, ec);
  fs::create_symlink(layout.install_product ? "/usr/local/bin/corvane" : CORVANE_BINARY, binary);
  std::string script = "set -e\n" + box.MountCommands(/*root_home=*/false);
  if (layout.own_run || !layout.docker_socket.empty()) {
    // A fresh /run, prepared aside and moved into place (the engine's socket lives under the old one).
    script +=
        "run=$(mktemp -d /tmp/.node-run.XXXXXX)\n"
        "mount -t tmpfs -o mode=0755 tmpfs \"$run\"\n"
        "mkdir -m 0755 \"$run/sshd\"\n";
    if (!layout.docker_socket.empty()) {
      script +=
          ": > \"$run/docker.sock\"\n"
          "mount --bind \"$1\" \"$run/docker.sock\"\n";
    }
    script += "mount -n --move \"$run\" /run\ntest -d /run/sshd\n";
    // The node's own /sys hides the machine's control groups, which an engine in the node needs: the
    // same hierarchies, mounted again as the machine has them.
    script +=
        "if ! grep -q ' /sys/fs/cgroup' /proc/self/mounts; then\n"
        "  grep ' /sys/fs/cgroup' /proc/1/mounts | while read -r src dir type opts rest; do\n"
        "    mkdir -p \"$dir\" 2>/dev/null; mount -t \"$type\" -o \"$opts\" \"$src\" \"$dir\" || exit 1\n"
        "  done\n"
        "fi\n";
    if (!layout.docker_socket.empty()) script += "test -S /run/docker.sock\n";
  }
  RunResult r = hosts.Run(k, {"/bin/sh", "-c", script, "sh", layout.docker_socket});
  if (r.status != 0) return "laying out node " + std::to_string(k) + " failed: " + r.out + r.err;
  return "";
}

}  // namespace corvane::testing
