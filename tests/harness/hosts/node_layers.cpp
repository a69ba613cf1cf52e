#include "harness/hosts/node_layers.hpp"

#include <filesystem>
#include <vector>


namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// `cmake --install` of the build tree into the sandbox's upper layers; "" or its output on failure.
std::string InstallProduct(const Sandbox& box) {
  RunResult r = RunToCompletion({"env", "DESTDIR=" + box.root() + "/upper", "cmake", "--install", CORVANE_BUILD_DIR,
                                 "--prefix", "/usr/local"},
                                120);
  if (r.status != 0) return "cmake --install failed: " + r.out + r.err;
  return "";
}

}  // namespace

std::string LayNode(const TestHosts& hosts, int k, const Sandbox& box, const NodeLayout& layout) {
  fs::create_directories(box.HostPath("/usr/bin"));
  std::error_code ec;
  fs::remove(box.HostPath("/usr/bin/corvane"), ec);
  if (layout.install_product) {
    if (std::string failed = InstallProduct(box); !failed.empty()) return failed;
    fs::create_symlink("/usr/local/bin/corvane", box.HostPath("/usr/bin/corvane"));
  } else {
    fs::create_symlink(CORVANE_BINARY, box.HostPath("/usr/bin/corvane"));
  }
  std::string script = "set -e\n";
  for (const char* dir : {"/etc", "/usr", "/var", "/tmp"}) {
    script += std::string("mount -t overlay overlay -o lowerdir=") + dir + ",upperdir=" + box.root() + "/upper" + dir +
              ",workdir=" + box.root() + "/work" + dir + " " + dir + "\n";
  }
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
