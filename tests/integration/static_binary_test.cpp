// The self-contained executable (scripts/build-static) run in a root that holds only it and the files
// it reads: no shared libraries, no name-service configuration, none of the machine's /etc. It must
// answer as the developer build does. Skipped when the static build is absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/usage.hpp"
#include "exec/runner.hpp"
#include "harness/hosts/empty_root.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "harness/hosts/test_hosts.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::EmptyRoot;
using testing::HostTools;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::TestHosts;

// The static build directory: CORVANE_STATIC_BUILD_DIR in the environment, else the configured one.
std::string StaticDir() {
  const char* dir = std::getenv("CORVANE_STATIC_BUILD_DIR");
  return dir != nullptr && *dir != '\0' ? dir : CORVANE_STATIC_BUILD_DIR;
}
const std::string kStaticDir = StaticDir();
const std::string kStaticBinary = kStaticDir + "/corvane";
const std::string kSshProbe = kStaticDir + "/corvane_ssh_probe";
const std::string kWarning = "\n[WARNING] corvane is being deprecated and will be replaced in a future release\n";

#define REQUIRE_STATIC_BUILD()                                                                              \
  do {                                                                                                      \
    if (!fs::exists(kStaticBinary) || !fs::exists(kSshProbe)) {                                             \
      GTEST_SKIP() << "no self-contained executable in " << kStaticDir << " (build it: bash scripts/build-static)"; \
    }                                                                                                       \
  } while (false)

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StaticBinaryTest, NeedsNoSharedLibraryAndNoLoader) {
  REQUIRE_STATIC_BUILD();
  for (const std::string& binary : {kStaticBinary, kSshProbe}) {
    SCOPED_TRACE(binary);
    exec::CmdResult dynamic = exec::Run(60, "readelf", {"-d", binary});
    ASSERT_TRUE(dynamic.ok()) << utils::Join(dynamic.err, "\n");
    EXPECT_FALSE(Contains(utils::Join(dynamic.out, "\n"), "(NEEDED)")) << utils::Join(dynamic.out, "\n");
    exec::CmdResult headers = exec::Run(60, "readelf", {"-l", binary});
    ASSERT_TRUE(headers.ok());
    const std::string program_headers = utils::Join(headers.out, "\n");
    EXPECT_TRUE(Contains(program_headers, "LOAD")) << program_headers;
    EXPECT_FALSE(Contains(program_headers, "INTERP")) << program_headers;
  }
}

TEST(StaticBinaryTest, UsageImageAndDryRunAnswerAsTheDeveloperBuildDoes) {
  REQUIRE_STATIC_BUILD();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shows;
  } cases[] = {
      {{}, 1, kWarning + cli::UsageText() + "\n"},
      {{"image", "v1.12.10"}, 0, "Images used for release [v1.12.10]\n========================\nkube-proxy:v1.12.10-1\n"},
      {{"dry-run", "ha-master"}, 0, "[INFO] Successfully validated system settings for Node Type: ha-master\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "usage" : c.args[0]);
    Sandbox static_box, dynamic_box;
    HostTools static_tools(static_box), dynamic_tools(dynamic_box);
    static_tools.Healthy();
    dynamic_tools.Healthy();
    EmptyRoot root(kStaticBinary, static_box);
    RunResult got = root.Run(c.args);
    RunResult want = dynamic_box.Run(c.args);
    EXPECT_EQ(got.status, c.status) << got.out << got.err;
    EXPECT_TRUE(Contains(got.out, c.shows)) << got.out;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    // The same host programs were asked the same things (the stand-ins log on the node, which in the
    // empty root is the root's copy of the sandbox's files).
    const std::string calls_log = "/var/lib/corvane-standins/calls.log";
    EXPECT_EQ(Slurp(root.HostPath(calls_log)), Slurp(dynamic_box.HostPath(calls_log)));
    if (c.args.size() > 1 && c.args[0] == "dry-run") {
      EXPECT_TRUE(Contains(Slurp(root.HostPath(calls_log)), "firewall-cmd --query-port=6443/tcp\n"));
    }
    // Past the usage text, the log is opened in the root.
    EXPECT_EQ(fs::exists(root.HostPath("/var/log/corvane")), !c.args.empty());
  }
}

// With HOME unset, the home directory (and so known_hosts) comes from the root's /etc/passwd, read
// directly: the client opens no name-service configuration or module, which on an el7 host would be
// built for another C library.
TEST(StaticBinaryTest, SshCommandFindsKnownHostsThroughThePasswordFileWithoutNameServices) {
  REQUIRE_STATIC_BUILD();
  TestHosts hosts(1);
  Sandbox box;
  EmptyRoot root(kStaticBinary, box);
  root.AddFile(kSshProbe, "/usr/bin/corvane_ssh_probe", 0755);
  root.AddFile(hosts.client_key(), "/root/.ssh/id_ed25519", 0600);
  root.AddFile(hosts.known_hosts_file(), "/root/.ssh/known_hosts");
  const std::string trace = box.root() + "/opened.trace";
  RunResult r = root.RunProgram("/usr/bin/corvane_ssh_probe",
                                {"/root/.ssh/id_ed25519", "root", hosts.ssh_address(0), "echo reached $(hostname)"},
                                RunOptions{.env = {{"HOME", ""}}}, trace);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "reached " + hosts.hostname(0) + "\n")) << r.out << r.err;
  // What the probe opened, from its start (the trace begins with chroot, a program of the machine).
  const std::string traced = Slurp(trace);
  const size_t start = traced.find("execve(\"/usr/bin/corvane_ssh_probe\"");
  ASSERT_NE(start, std::string::npos) << traced;
  const std::string opened = traced.substr(start);
  EXPECT_TRUE(Contains(opened, "/etc/passwd")) << opened;
  EXPECT_TRUE(Contains(opened, "/root/.ssh/known_hosts")) << opened;
  for (const char* never : {"nsswitch.conf", "libnss", ".so"}) EXPECT_FALSE(Contains(opened, never)) << never << "\n" << opened;

  // Without an entry for root, the known-hosts file is looked for under "/", where there is none.
  std::ofstream(root.HostPath("/etc/passwd"), std::ios::trunc) << "daemon:x:1:1::/usr/sbin:/bin/sh\n";
  RunResult lost = root.RunProgram("/usr/bin/corvane_ssh_probe",
                                   {"/root/.ssh/id_ed25519", "root", hosts.ssh_address(0), "true"},
                                   RunOptions{.env = {{"HOME", ""}}});
  EXPECT_EQ(lost.status, 1);
  EXPECT_TRUE(Contains(lost.err, "knownhosts: key is unknown")) << lost.out << lost.err;
  EXPECT_TRUE(Contains(lost.err, "//.ssh/known_hosts")) << lost.err;
}

}  // namespace
}  // namespace corvane
