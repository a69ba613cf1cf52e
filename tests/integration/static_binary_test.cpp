// The self-contained executable (scripts/build-static) run in a root that holds only it and the files
// it reads: no shared libraries, no name-service configuration, none of the machine's /etc. It must
// answer as the developer build does. Skipped when the static build is absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cli/usage.hpp"
#include "exec/runner.hpp"
#include "harness/fakes/fake_pull_engine.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "harness/hosts/dns_server.hpp"
#include "harness/hosts/empty_root.hpp"
#include "harness/hosts/etcd_cluster.hpp"
#include "harness/hosts/network_lab.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/standins/host_tools.hpp"
#include "harness/hosts/test_hosts.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::DnsServer;
using testing::EmptyRoot;
using testing::EtcdCluster;
using testing::FakePullEngine;
using testing::KubeApiDouble;
using testing::NetworkLab;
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

// Newer system calls than Linux 3.10 that the executable's libraries and runner are known to try first.
const std::string kNewerCallsMet = "clone3,pidfd_open,getrandom,rseq";

// Whether an strace record holds a call of that name that failed with that error name.
bool Failed(const std::string& trace, const std::string& call, const std::string& error) {
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // "<pid>  <call>(<arguments>) = -1 <error> (<text>)"
    const size_t name = line.find_first_not_of(' ', line.find(' '));
    if (name != std::string::npos && line.compare(name, call.size() + 1, call + "(") == 0 &&
        Contains(line, "= -1 " + error + " ")) {
      return true;
    }
  }
  return false;
}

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

// The kernels the executable runs on: the machine's own, and an el7 node's, Linux 3.10 (some el7 nodes
// run 4.14; 3.10 has fewer calls), where every system call added since fails with ENOSYS and uname
// reports an old release (EmptyRoot::UseEl7Kernel). The static C library, OpenSSL, libcurl, libssh and
// gRPC must each fall back to what 3.10 has, and so must the product's own runner.
enum class Kernel { kMachine, kEl7 };
void PrintTo(Kernel k, std::ostream* os) { *os << (k == Kernel::kEl7 ? "el7" : "machine"); }

class StaticBinaryKernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void OnKernel(EmptyRoot& root) const {
    if (GetParam() == Kernel::kEl7) root.UseEl7Kernel();
  }
};

// The child processes (the stand-in host programs of dry-run, busybox scripts started by the runner)
// run under the same kernel. Each is started and waited for with the runner's deadline: a child whose
// end the runner failed to notice would hold the run to that deadline (180 s), past the harness's limit.
TEST_P(StaticBinaryKernelTest, UsageImageAndDryRunAnswerAsTheDeveloperBuildDoes) {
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
    OnKernel(root);
    const std::string trace = static_box.root() + "/newer-calls.trace";
    RunResult got = root.RunProgram("/usr/bin/corvane", c.args, {}, trace, kNewerCallsMet);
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
      // On el7 the runner met the kernel's refusals, and went the way 3.10 allows: children started
      // with clone, their ends noticed by waiting rather than through a pidfd.
      if (GetParam() == Kernel::kEl7) {
        const std::string traced = Slurp(trace);
        EXPECT_TRUE(Failed(traced, "clone3", "ENOSYS")) << traced;
        EXPECT_TRUE(Failed(traced, "pidfd_open", "ENOSYS")) << traced;
      }
    }
    // Past the usage text, the log is opened in the root.
    EXPECT_EQ(fs::exists(root.HostPath("/var/log/corvane")), !c.args.empty());
  }
}

// With HOME unset, the home directory (and so known_hosts) comes from the root's /etc/passwd, read
// directly: the client opens no name-service configuration or module, which on an el7 host would be
// built for another C library.
TEST_P(StaticBinaryKernelTest, SshCommandFindsKnownHostsThroughThePasswordFileWithoutNameServices) {
  REQUIRE_STATIC_BUILD();
  TestHosts hosts(1);
  Sandbox box;
  EmptyRoot root(kStaticBinary, box);
  OnKernel(root);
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

// One request to the API server over TLS with the administrator's client certificate: OpenSSL seeds
// its random generator (on 3.10 from /dev/urandom, as getrandom is missing), libcurl resolves and
// connects on a thread of its own.
TEST_P(StaticBinaryKernelTest, KubeCommandListsTheNodesOverTls) {
  REQUIRE_STATIC_BUILD();
  KubeApiDouble api;
  api.AddNode({.name = "m1", .labels = {{"node-role.kubernetes.io/master", ""}}});
  api.AddNode({.name = "w1"});
  Sandbox box;
  EmptyRoot root(kStaticBinary, box);
  OnKernel(root);
  root.WriteFile("/etc/kubernetes/admin.conf", api.AdminKubeconfig(), 0600);
  const std::string trace = box.root() + "/random.trace";
  RunResult r = root.RunProgram("/usr/bin/corvane", {"kube"}, {}, trace, "getrandom,open,openat");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kWarning + "hidden kube - unsupported\n");
  const std::string log = Slurp(root.HostPath("/var/log/corvane"));
  EXPECT_TRUE(Contains(log, "Nodes: [m1 w1], count: 2")) << log;
  EXPECT_EQ(api.Requests(), std::vector<std::string>{"GET /api/v1/nodes"});
  if (GetParam() == Kernel::kEl7) {
    const std::string traced = Slurp(trace);
    EXPECT_TRUE(Failed(traced, "getrandom", "ENOSYS")) << traced;
    EXPECT_TRUE(Contains(traced, "\"/dev/urandom\"")) << traced;
  }
}

// Whatever make() returns is made with the calling thread in host k's network, so the sockets it binds
// on 127.0.0.1 are that host's; the thread comes back before returning.
template <class Make>
auto MadeInHost(const NetworkLab& lab, int k, Make make) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || !lab.Enter(k)) throw std::runtime_error("cannot enter lab host " + std::to_string(k));
  auto made = make();
  const bool back = ::setns(home, CLONE_NEWNET) == 0;
  ::close(home);
  if (!back) throw std::runtime_error("cannot leave lab host " + std::to_string(k));
  return made;
}

// The local etcd member's status over TLS, twice with the health gap between (gRPC: its own threads,
// polling and timers). The etcd handle first pulls through the engine, which answers in the member's
// host.
TEST_P(StaticBinaryKernelTest, EtcdStatusAsksTheLocalMemberOverTls) {
  REQUIRE_STATIC_BUILD();
  NetworkLab lab(1);
  EtcdCluster cluster(lab, 1);
  auto engine = MadeInHost(lab, 0, [] { return std::make_unique<FakePullEngine>(); });
  std::string status_json;
  ASSERT_EQ(cluster.Etcdctl(0, {"endpoint", "status", "-w", "json"}, &status_json), 0) << status_json;
  const auto member_id = nlohmann::json::parse(status_json).at(0).at("Status").at("header").at("member_id");

  Sandbox box;
  EmptyRoot root(kStaticBinary, box);
  OnKernel(root);
  root.EnterFirst(lab.InHost(0, {}));
  root.WriteFile("/etc/kubernetes/manifests/etcd.yaml",
                 "spec:\n  containers:\n  - command:\n    - etcd\n    - --name=etcd0\n"
                 "    image: reg.test/k8s/etcd:3.4.3\n");
  root.AddFile(cluster.cert(), "/etc/kubernetes/pki/etcd/server.crt");
  root.AddFile(cluster.key(), "/etc/kubernetes/pki/etcd/server.key", 0600);
  root.AddFile(cluster.ca(), "/etc/kubernetes/pki/etcd/ca.crt");
  RunResult r = root.Run({"etcd", "status"}, RunOptions{.env = {{"DOCKER_HOST", engine->host()}}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << Slurp(root.HostPath("/var/log/corvane"));
  EXPECT_TRUE(Contains(r.out, "member_id:" + member_id.dump() + " ")) << r.out;
  EXPECT_EQ(engine->pulls(), std::vector<std::string>{"reg.test/k8s/pause:3.1"});
}

// Host names as an el7 node looks them up, with its name-service line ("hosts: files dns myhostname",
// and "passwd: files sss"): the engine of DOCKER_HOST, the API server of a kubeconfig and a registry
// given by name, each from the root's /etc/hosts or from a real DNS server (dnsmasq in the lab host, for
// the domain dns.test), and a name that neither knows. Neither a known nor an unknown name loads a
// name-service module: on el7 that would be a module of el7's C library (myhostname is asked about
// every name /etc/hosts and DNS do not know; sss about users /etc/passwd does not list), with that
// library, in a process that has a C library of its own.
TEST_P(StaticBinaryKernelTest, HostNamesComeFromTheHostsFileAndDnsAndAnUnknownNameIsAnError) {
  REQUIRE_STATIC_BUILD();
  NetworkLab lab(1);
  const std::string addr = lab.addr(0);
  DnsServer dns(lab, 0, "dns.test", {{"engine.dns.test", addr}, {"api.dns.test", addr}});
  auto engine = MadeInHost(lab, 0, [&] {
    return std::make_unique<FakePullEngine>("{\"status\":\"Downloaded newer image\"}\n", addr);
  });
  auto api = MadeInHost(lab, 0, [&] {
    return std::make_unique<KubeApiDouble>(
        testing::KubeApiDoubleOptions{.bind_address = addr, .dns_sans = {"api.dns.test", "api.files.test"}});
  });
  api->AddNode({.name = "m1"});
  const std::string engine_port = std::to_string(engine->port());
  const std::string api_port = api->server().substr(api->server().rfind(':') + 1);
  const std::vector<std::string> trypull = {"docker", "trypull", "registry.dns.test:5000/k8s", "/kube-proxy:v1.12.10"};
  const std::string header = kWarning + "hidden kube - unsupported\n";

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string docker_host;  // DOCKER_HOST, for the engine
    std::string api_host;     // the host of the kubeconfig's server
    int status;
    std::string shows;
  } cases[] = {
      {"engine from /etc/hosts", trypull, "tcp://engine.files.test:" + engine_port, "", 0, kWarning},
      {"engine from DNS", trypull, "tcp://engine.dns.test:" + engine_port, "", 0, kWarning},
      {"unknown engine", trypull, "tcp://nosuch.dns.test:" + engine_port, "", 1,
       "[ERROR] Cannot connect to the Docker daemon at http://nosuch.dns.test:" + engine_port +
           ": Could not resolve host: nosuch.dns.test\n"},
      {"API server from /etc/hosts", {"kube"}, "", "api.files.test", 0, header},
      {"API server from DNS", {"kube"}, "", "api.dns.test", 0, header},
      {"unknown API server", {"kube"}, "", "nosuch.dns.test", 1,
       "[ERROR] request to https://nosuch.dns.test:" + api_port +
           "/api/v1/nodes failed: Could not resolve host: nosuch.dns.test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    EmptyRoot root(kStaticBinary, box);
    OnKernel(root);
    root.EnterFirst(lab.InHost(0, {}));
    root.WriteFile("/etc/nsswitch.conf",
                   "passwd:     files sss\nshadow:     files sss\ngroup:      files sss\n"
                   "hosts:      files dns myhostname\n");
    root.WriteFile("/etc/hosts", "127.0.0.1   localhost\n" + addr + "  engine.files.test api.files.test\n");
    root.WriteFile("/etc/resolv.conf", "nameserver " + dns.address() + "\n");
    if (!c.api_host.empty()) {
      root.WriteFile("/etc/kubernetes/admin.conf",
                     utils::ReplaceAll(api->AdminKubeconfig(), api->server(), "https://" + c.api_host + ":" + api_port),
                     0600);
    }
    const size_t pulls_before = engine->pulls().size();
    const size_t requests_before = api->Requests().size();
    const std::string trace = box.root() + "/opened.trace";
    RunResult r = root.RunProgram("/usr/bin/corvane", c.args,
                                  RunOptions{.env = {{"DOCKER_HOST", c.docker_host}}}, trace);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.shows)) << r.out;
    const std::string traced = Slurp(trace);
    for (const char* never : {"libnss", ".so\""}) EXPECT_FALSE(Contains(traced, never)) << never << "\n" << traced;
    const std::vector<std::string> pulls = engine->pulls();
    const std::vector<std::string> requests = api->Requests();
    if (c.status == 0 && c.args == trypull) {
      // The registry's name reaches the engine as given: resolving it is the engine's business.
      EXPECT_EQ(std::vector<std::string>(pulls.begin() + static_cast<long>(pulls_before), pulls.end()),
                (std::vector<std::string>{"registry.dns.test:5000/k8s/pause:3.1",
                                          "registry.dns.test:5000/k8s/kube-proxy:v1.12.10"}));
    } else if (c.status == 0) {
      EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(requests_before), requests.end()),
                std::vector<std::string>{"GET /api/v1/nodes"});
    } else {
      EXPECT_EQ(pulls.size(), pulls_before);
      EXPECT_EQ(requests.size(), requests_before);
    }
  }
  // The DNS names were asked of the server (the /etc/hosts ones never were).
  const std::string asked = dns.Log();
  EXPECT_TRUE(Contains(asked, "engine.dns.test")) << asked;
  EXPECT_TRUE(Contains(asked, "api.dns.test")) << asked;
  EXPECT_TRUE(Contains(asked, "nosuch.dns.test")) << asked;
  EXPECT_FALSE(Contains(asked, "files.test")) << asked;
}

INSTANTIATE_TEST_SUITE_P(Kernels, StaticBinaryKernelTest, ::testing::Values(Kernel::kMachine, Kernel::kEl7),
                         [](const auto& info) { return info.param == Kernel::kEl7 ? "el7" : "machine"; });

}  // namespace
}  // namespace corvane
