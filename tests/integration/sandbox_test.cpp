// The sandbox itself: stand-ins record their calls where the test reads them, node paths written
// inside land in the scratch layer, not on the machine, and what the machine holds at the product's
// own paths never shows inside.
#include "harness/hosts/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/hosts/test_hosts.hpp"
#include "harness/hosts/node_layers.hpp"
#include "config/node_layout.hpp"
#include "paths.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(SandboxTest, StandInCallsAndNodeWritesAreSeenOutside) {
  Sandbox box;
  box.AddStandIn("kubeadm", "echo state > \"$STATE/seen\"; echo v1.13.5");
  RunResult r = box.RunCommand({"sh", "-c", "kubeadm version -o short && mkdir -p /etc/kubernetes && echo x > /etc/kubernetes/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "v1.13.5\n");
  EXPECT_EQ(box.Calls(), std::vector<std::string>{"kubeadm version -o short"});
  EXPECT_TRUE(std::filesystem::exists(box.StateDir() + "/seen"));
  EXPECT_EQ(box.ReadFile("/etc/kubernetes/y"), "x\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/kubernetes/y"));
}

// ---- what the machine holds at the product's paths ------------------------------------------------

// A file or directory at one of the product's paths on the machine itself, as a node of its own or
// other work on the machine leaves them; modes and content differ from what the product makes.
struct Leftover {
  std::string path;
  unsigned mode;
  std::optional<std::string> content;  // a file with this content; a directory when empty
};

// Parents come before what they hold.
const std::vector<Leftover> kLeftovers = {
    {"/tmp/.kubeadm", 0755, std::nullopt},
    {"/tmp/.kubeadm/stale", 0644, "stale extraction\n"},
    {"/etc/kubernetes", 0700, std::nullopt},
    {"/etc/kubernetes/stale", 0600, "stale\n"},
    {"/var/lib/etcd", 0755, std::nullopt},
    {"/var/lib/etcd/member", 0700, std::nullopt},
    {"/var/lib/etcd/member/stale", 0600, "stale member\n"},
    {"/usr/local/share/kubeadm", 0755, std::nullopt},
    {"/usr/local/share/kubeadm/run", 0755, std::nullopt},
    {"/usr/local/share/kubeadm/run/kubeadm", 0700, std::nullopt},
    {"/usr/local/share/kubeadm/run/kubeadm/ha.yaml", 0644, "clusters:\n- name: stale\n"},
    {"/etc/keepalived", 0755, std::nullopt},
    {"/etc/keepalived/stale", 0644, "stale\n"},
    // A directory where the product keeps its log file.
    {"/var/log/corvane", 0700, std::nullopt},
    {"/root/.kube", 0700, std::nullopt},
    {"/root/.kube/stale", 0600, "stale\n"},
};

// Every path the product owns on a node; none of them may show in a fresh node.
std::vector<std::string> ProductPaths() {
  std::vector<std::string> out;
  for (std::string_view p :
       {paths::kExtractDir, paths::kKubernetesDir, paths::kEtcdDataDir, paths::kAddonTemplateDir, paths::kRunDir,
        paths::kKeepalivedDir, paths::kCniStateDir, paths::kLogFile, paths::kKubeletDropInDir, paths::kSysctlK8sConf,
        paths::kKubeletSysconfig, paths::kInstalledBinary, paths::kRegistryScript}) {
    std::string path(p);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    out.push_back(path);
  }
  out.push_back("/root/.kube");
  return out;
}

// Makes the leftovers the machine does not hold yet, and removes exactly those again when it goes, also
// after a failed assertion.
class MachineLeftovers {
 public:
  MachineLeftovers() = default;
  MachineLeftovers(const MachineLeftovers&) = delete;
  MachineLeftovers& operator=(const MachineLeftovers&) = delete;
  ~MachineLeftovers() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      // Not recursive: whatever else appeared inside one of ours is not ours to remove.
      if (::remove(it->path.c_str()) != 0) ADD_FAILURE() << "could not remove " << it->path << ": " << std::strerror(errno);
    }
  }

  // "" or what failed.
  std::string Make(const std::vector<Leftover>& wanted) {
    for (const Leftover& l : wanted) {
      struct stat st {};
      if (::lstat(l.path.c_str(), &st) == 0) continue;  // the machine's own: left alone
      if (l.content) {
        int fd = ::open(l.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return "create " + l.path + ": " + std::strerror(errno);
        made_.push_back(l);
        const bool written = ::write(fd, l.content->data(), l.content->size()) == static_cast<ssize_t>(l.content->size());
        ::close(fd);
        if (!written) return "write " + l.path;
      } else {
        if (::mkdir(l.path.c_str(), 0700) != 0) return "mkdir " + l.path + ": " + std::strerror(errno);
        made_.push_back(l);
      }
      if (::chmod(l.path.c_str(), l.mode) != 0) return "chmod " + l.path;
    }
    return "";
  }

  // "" when every leftover made is still there as it was made, with nothing else inside, or what
  // changed.
  std::string Unchanged() const {
    std::string changed;
    for (const Leftover& l : made_) {
      struct stat st {};
      if (::lstat(l.path.c_str(), &st) != 0 || (st.st_mode & 07777) != l.mode) {
        changed += l.path + " changed\n";
        continue;
      }
      if (l.content) continue;
      std::set<std::string> expected;
      for (const Leftover& inner : made_) {
        if (fs::path(inner.path).parent_path() == l.path) expected.insert(inner.path);
      }
      std::set<std::string> found;
      for (const auto& e : fs::directory_iterator(l.path)) found.insert(e.path().string());
      if (found != expected) changed += l.path + " holds other entries\n";
    }
    return changed;
  }

 private:
  std::vector<Leftover> made_;
};

std::string Quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += " '" + w + "'";
  return out;
}

// A command that lists every path of `paths` that is there (as `ls -ld` shows it).
std::vector<std::string> ListPresent(const std::vector<std::string>& paths) {
  return {"/bin/sh", "-c", "for p in" + Quoted(paths) + "; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then ls -ld \"$p\"; fi; done"};
}

std::string PresentInside(const Sandbox& box, const std::vector<std::string>& paths) {
  RunResult r = box.RunCommand(ListPresent(paths));
  return r.out + r.err;
}

TEST(SandboxTest, NodeSeesNoneOfTheProductFilesTheMachineHoldsAndMakesItsOwn) {
  MachineLeftovers machine;
  ASSERT_EQ(machine.Make(kLeftovers), "");

  Sandbox box;
  std::vector<std::string> looked_up = ProductPaths();
  for (const Leftover& l : kLeftovers) looked_up.push_back(l.path);
  EXPECT_EQ(PresentInside(box, looked_up), "");
  for (const std::string& p : ProductPaths()) EXPECT_FALSE(box.Exists(p)) << p;

  // The product's own steps make them: a node's files and the snapshot from restore archives (the
  // installed extraction scripts), root's kubeconfig (the last step on a master) and the log (any run).
  const std::string scripts = std::string(CORVANE_SOURCE_DIR) + "/share/corvane/";
  RunResult steps = box.RunCommand({"/bin/sh", "-c",
                                    "set -e; umask 022\n"
                                    "w=/var/backups/work\n"
                                    "mkdir -p $w/kube/pki $w/run $w/node $w/snap/etcd\n"
                                    "printf 'apiVersion: v1\\nkind: Config\\n' > $w/kube/admin.conf\n"
                                    "printf 'ca\\n' > $w/kube/pki/ca.crt\n"
                                    "printf 'clusters: []\\n' > $w/run/ha.yaml\n"
                                    "printf 'snapshot\\n' > $w/snap/etcd/etcd-snap.db\n"
                                    "tar -C $w/kube -cf $w/node/kubernetes-127.0.0.1.tar .\n"
                                    "tar -C $w/run -cf $w/node/kubeadm-127.0.0.1.tar .\n"
                                    "tar -C $w/node -cf /var/backups/node.tar .\n"
                                    "tar -C $w/snap -cf /var/backups/restore.tar etcd\n"
                                    "sh \"$1\"extract.sh /var/backups/node.tar\n"
                                    "sh \"$1\"etcd-extract.sh /var/backups/restore.tar\n"
                                    "sh \"$1\"env-extra.sh\n",
                                    "steps", scripts});
  ASSERT_EQ(steps.status, 0) << steps.out << steps.err;
  box.Run({"join"});

  RunResult listing = box.RunCommand(
      {"/bin/sh", "-c",
       "find /etc/kubernetes /usr/local/share/kubeadm /tmp/.kubeadm /root/.kube /var/log/corvane "
       "-printf '%p %m %y\\n' | sort"});
  EXPECT_EQ(listing.out + listing.err,
            "/etc/kubernetes 755 d\n"
            "/etc/kubernetes/admin.conf 644 f\n"
            "/etc/kubernetes/pki 755 d\n"
            "/etc/kubernetes/pki/ca.crt 644 f\n"
            "/root/.kube 755 d\n"
            "/root/.kube/config 600 f\n"
            "/tmp/.kubeadm 700 d\n"
            "/tmp/.kubeadm/etcd 700 d\n"
            "/tmp/.kubeadm/etcd/etcd-snap.db 600 f\n"
            "/usr/local/share/kubeadm 755 d\n"
            "/usr/local/share/kubeadm/run 755 d\n"
            "/usr/local/share/kubeadm/run/kubeadm 755 d\n"
            "/usr/local/share/kubeadm/run/kubeadm/ha.yaml 644 f\n"
            "/var/log/corvane 644 f\n");
  EXPECT_EQ(box.ReadFile(config::NodeLayout().description()), "clusters: []\n");
  EXPECT_EQ(PresentInside(box, {"/var/lib/etcd", "/etc/keepalived"}), "");

  // None of it reached the machine.
  EXPECT_EQ(machine.Unchanged(), "");
}

// A test host laid out as a node with the product installed: the install shows, nothing else of the
// product's, and root's home is the host's own.
TEST(SandboxTest, LaidOutNodeShowsItsInstallAndNothingElseTheMachineHolds) {
  MachineLeftovers machine;
  ASSERT_EQ(machine.Make(kLeftovers), "");

  TestHosts hosts(1);
  Sandbox box;
  ASSERT_EQ(LayNode(hosts, 0, box, {.install_product = true}), "");

  std::vector<std::string> looked_up;
  for (const std::string& p : ProductPaths()) {
    if (p != "/usr/local/share/kubeadm" && p != paths::kInstalledBinary) looked_up.push_back(p);
  }
  for (const Leftover& l : kLeftovers) {
    if (l.path != "/usr/local/share/kubeadm") looked_up.push_back(l.path);
  }
  RunResult present = hosts.Run(0, ListPresent(looked_up));
  EXPECT_EQ(present.out + present.err, "");

  RunResult installed = hosts.Run(0, {"/bin/sh", "-c",
                                      "readlink /usr/bin/corvane; ls -A /usr/local/share/kubeadm | sort; "
                                      "stat -c '%a' /usr/local/share/kubeadm/corvane/restore.sh; "
                                      "cmp /usr/local/bin/corvane \"$1\" && echo same binary",
                                      "sh", CORVANE_BINARY});
  // What `cmake --install` puts there: the support files' directory and the manifests the build made.
  std::set<std::string> names = {"corvane"};
  for (const auto& e : fs::directory_iterator(std::string(CORVANE_BUILD_DIR) + "/share/kubeadm")) {
    names.insert(e.path().filename().string());
  }
  std::string listed;
  for (const std::string& n : names) listed += n + "\n";
  EXPECT_EQ(installed.out + installed.err, "/usr/local/bin/corvane\n" + listed + "755\nsame binary\n");

  EXPECT_EQ(machine.Unchanged(), "");
}

}  // namespace
}  // namespace corvane::testing
