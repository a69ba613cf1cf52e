// Remote commands and file copies against real OpenSSH servers on test hosts.
#include "exec/ssh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh_client.hpp"
#include "exec/ssh_pool.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/scoped_env.hpp"
#include "harness/hosts/test_hosts.hpp"

namespace corvane::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestHosts;
using testing::TestHostsOptions;
using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The retry warning: its parts joined by single spaces, the first ending and the last starting with one.
std::string TimeoutWarning(const std::string& cmd, const std::string& address) {
  return "[WARNING] Timeout when running:  " + cmd + " " + address + "  retrying ...\n";
}

SshConfig ConfigFor(const TestHosts& hosts) {
  olog::ScopedConsoleCapture quiet;
  auto config = CreateSSH(hosts.client_key(), "root");
  EXPECT_TRUE(config) << config.error().text();
  return *config;
}

TEST(SshTest, OutputAndErrorAreCapturedWhole) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "printf 'a\\nb\\n'; printf 'e1\\n  ' >&2; echo $HOME");
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.Stdout, "a\nb\n/root\n");
  EXPECT_EQ(r.Stderr, "e1\n  ");

  // Large output on both streams at once arrives complete.
  RemoteOutput big = RemoteExecV2(config, hosts.ssh_address(0),
                                  "head -c 5000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero | tr '\\0' y >&2");
  ASSERT_TRUE(big.ok()) << big.error->text();
  EXPECT_EQ(big.Stdout, std::string(5000000, 'x'));
  EXPECT_EQ(big.Stderr, std::string(3000000, 'y'));
}

TEST(TestHostsTest, EachHostHasItsAddressAndAPlainRootHome) {
  TestHosts hosts(2);
  for (int k = 0; k < 2; ++k) {
    testing::RunResult addr = hosts.Run(k, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"});
    EXPECT_EQ(addr.status, 0) << addr.err;
    EXPECT_NE(addr.out.find(" " + hosts.address(k) + "/" + std::to_string(testing::NetworkSlice::kPrefixLength) + " "),
              std::string::npos)
        << addr.out;
    testing::RunResult home = hosts.Run(k, {"sh", "-c", "echo $HOME; ls -A /root; ls " + hosts.dir(k)});
    EXPECT_EQ(home.out, "/root\n.ssh\n") << home.err;
  }
  EXPECT_EQ(std::getenv("HOME"), hosts.home());
}

// A started command keeps running after its first line until its session ends, which ends its input; one
// that ends before its first line is reported with how it ended.
TEST(SshTest, StartedCommandRunsUntilItsSessionEnds) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  const std::string held = hosts.root_home(0) + "/held";
  olog::ScopedLogCapture log;
  // Counts the line ends its input brings: the caller's heartbeat, every three seconds while held.
  RemoteStarted started = RemoteStart(
      config, hosts.ssh_address(0),
      "touch /root/held; echo ready; n=0; while IFS= read -r _; do n=$((n + 1)); echo $n >/root/beats; done; "
      "rm -f /root/held");
  ASSERT_TRUE(started.output.ok()) << started.output.error->text() << started.output.Stderr;
  ASSERT_TRUE(started.session);
  EXPECT_EQ(started.output.Stdout, "ready\n");
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_GE(std::atoi(testing::Slurp(hosts.root_home(0) + "/beats").c_str()), 2);
  started.session.reset();
  const auto deadline = Clock::now() + 10s;
  while (fs::exists(held) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(held));

  RemoteStarted ended = RemoteStart(config, hosts.ssh_address(0), "echo refused >&2; exit 3");
  ASSERT_FALSE(ended.output.ok());
  EXPECT_EQ(ended.output.error->text(), "Process exited with status 3");
  EXPECT_EQ(ended.output.Stderr, "refused\n");
  EXPECT_FALSE(ended.session);
  RemoteStarted silent = RemoteStart(config, hosts.ssh_address(0), "exit 0");
  ASSERT_FALSE(silent.output.ok());
  EXPECT_EQ(silent.output.error->text(), "remote command ended before its first line");
}

TEST(SshTest, SilentCommandOutlastsTheConnectTimeout) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  config.dial.connect_timeout = 1s;  // limits connection and handshake only
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "sleep 3; echo done");
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.Stdout, "done\n");
}

TEST(SshTest, NonZeroExitGivesTheStatusErrorAndEmptyOutputFromV2) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  olog::ScopedLogCapture log;
  const std::string cmd = "echo out; echo bad >&2; exit 3";

  RemoteOutput v2 = RemoteExecV2(config, hosts.ssh_address(0), cmd);
  ASSERT_TRUE(v2.error);
  EXPECT_EQ(v2.error->text(), "Process exited with status 3");
  EXPECT_EQ(v2.Stdout, "");
  EXPECT_EQ(v2.Stderr, "bad\n");
  EXPECT_NE(log.text().find("Process exited with status 3"), std::string::npos);

  RemoteOutput once = RemoteExec(config, hosts.ssh_address(0), cmd);
  ASSERT_TRUE(once.error);
  EXPECT_EQ(once.error->text(), "Process exited with status 3");
  EXPECT_EQ(once.Stdout, "out\n");
  EXPECT_EQ(once.Stderr, "bad\n");
}

TEST(SshTest, NodeWithoutListenerFailsFastWithoutRetry) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  hosts.StopSshd(0);
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto start = Clock::now();
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "true");
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("ssh: connect to " + hosts.ssh_address(0) + ": ")) << r.error->text();
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(console.out().find("Timeout"), std::string::npos);
  EXPECT_EQ(log.text().find("Timeout"), std::string::npos);

  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0), {});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), r.error->text());
}

TEST(SshTest, ChangedHostKeyIsRefusedBeforeAnythingRuns) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  hosts.ReplaceHostKey(0);
  const std::string marker = hosts.dir(0) + "/ran";
  olog::ScopedLogCapture log;

  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "touch " + marker);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("ssh: handshake failed: knownhosts: key mismatch")) << r.error->text();
  EXPECT_NE(r.error->text().find(hosts.known_hosts_file()), std::string::npos);

  const std::string local = hosts.dir(0) + "/local";
  fs::create_directories(local);
  WriteAll(local + "/f", "data");
  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0),
                                  {ConfFiles{"f", local + "/", hosts.dir(0) + "/", "copied", 0644}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), r.error->text());

  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(hosts.dir(0) + "/copied"));
  // The server never saw a login attempt.
  EXPECT_EQ(hosts.SshdLog(0).find("publickey"), std::string::npos) << hosts.SshdLog(0);
}

// The node is replaced between two steps of one flow (the connection kept from the first step ends, the
// address answers with another host key): every new connection checks the key, so the step after the
// change sends nothing, neither a command nor a file, and the error names the host.
TEST(SshTest, HostKeyChangedMidFlowStopsTheFlowThere) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  ASSERT_TRUE(RemoteExecV2(config, hosts.ssh_address(0), "true").ok());
  const size_t logins = Count(hosts.SshdLog(0), "Accepted publickey");
  hosts.ReplaceHostKey(0);
  hosts.DropConnections(0, SIGTERM);

  const std::string marker = hosts.dir(0) + "/ran";
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "touch " + marker);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("ssh: handshake failed: knownhosts: key mismatch")) << r.error->text();
  EXPECT_NE(r.error->text().find(hosts.ssh_address(0)), std::string::npos) << r.error->text();
  const std::string local = hosts.dir(0) + "/local";
  fs::create_directories(local);
  WriteAll(local + "/f", "data");
  EXPECT_FALSE(CopyFilesToRemote(config, hosts.ssh_address(0),
                                 {ConfFiles{"f", local + "/", hosts.dir(0) + "/", "copied", 0644}}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(hosts.dir(0) + "/copied"));
  EXPECT_EQ(Count(hosts.SshdLog(0), "Accepted publickey"), logins) << hosts.SshdLog(0);
}

// An entry for another port of the same address ("[addr]:2222") speaks for that port only: it neither
// vouches for port 22 nor stands in the way of the port-22 entry.
TEST(SshTest, EntriesForAnotherPortApplyToThatPortOnly) {
  TestHosts hosts(2);
  SshConfig config = ConfigFor(hosts);
  auto on_port = [&](int k, int key_of) {
    const std::string& line = hosts.known_hosts_line(key_of);
    return "[" + hosts.address(k) + "]:2222" + line.substr(line.find(' '));  // the line ends with its newline
  };
  hosts.WriteKnownHosts(on_port(0, 0));
  RemoteOutput alone = RemoteExecV2(config, hosts.ssh_address(0), "true");
  ASSERT_TRUE(alone.error);
  EXPECT_TRUE(alone.error->text().starts_with("ssh: handshake failed: knownhosts: key is unknown")) << alone.error->text();

  // Another key listed for port 2222 beside the right one for port 22.
  hosts.WriteKnownHosts(on_port(0, 1) + hosts.known_hosts_line(0));
  RemoteOutput both = RemoteExecV2(config, hosts.ssh_address(0), "echo ok");
  ASSERT_TRUE(both.ok()) << both.error->text();
  EXPECT_EQ(both.Stdout, "ok\n");
}

TEST(SshTest, UnknownHostIsRefusedBeforeAnythingRuns) {
  TestHosts hosts(2);
  SshConfig config = ConfigFor(hosts);
  const std::string marker = hosts.dir(0) + "/ran";

  // Listed: only the other host. Then: no known-hosts file at all.
  hosts.WriteKnownHosts(hosts.known_hosts_line(1));
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "touch " + marker);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("ssh: handshake failed: knownhosts: key is unknown")) << r.error->text();
  EXPECT_TRUE(RemoteExecV2(config, hosts.ssh_address(1), "true").ok());

  fs::remove(hosts.known_hosts_file());
  r = RemoteExecV2(config, hosts.ssh_address(0), "touch " + marker);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with("ssh: handshake failed: knownhosts: key is unknown")) << r.error->text();

  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(hosts.SshdLog(0).find("publickey"), std::string::npos) << hosts.SshdLog(0);
}

TEST(SshTest, HashedEntriesAndEveryHostKeyType) {
  TestHosts hosts(3, TestHostsOptions{.host_key_types = {"ed25519", "ecdsa", "rsa"}, .hash_known_hosts = true});
  std::string known = ReadAll(hosts.known_hosts_file());
  ASSERT_EQ(Count(known, "|1|"), 3u) << known;
  SshConfig config = ConfigFor(hosts);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(known.find(hosts.address(k)), std::string::npos);
    RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(k), "echo ok");
    ASSERT_TRUE(r.ok()) << k << ": " << r.error->text();
    EXPECT_EQ(r.Stdout, "ok\n");
  }
}

TEST(SshTest, ClientKeysOfEveryStandardFormatLogIn) {
  TestHosts hosts(1);
  struct Kind {
    std::string type, format;
  };
  int n = 0;
  for (const Kind& kind : {Kind{"rsa", "PEM"}, Kind{"rsa", "PKCS8"}, Kind{"ecdsa", ""}, Kind{"ecdsa", "PEM"}}) {
    const std::string path = hosts.home() + "/.ssh/key" + std::to_string(n++);
    std::vector<std::string> args = {"ssh-keygen", "-q", "-t", kind.type, "-N", "", "-C", "", "-f", path};
    if (!kind.format.empty()) args.insert(args.end(), {"-m", kind.format});
    ASSERT_EQ(testing::RunQuiet(args), 0);
    hosts.AuthorizeKey(ReadAll(path + ".pub"));
    SshConfig config;
    {
      olog::ScopedConsoleCapture quiet;
      auto created = CreateSSH(path, "root");
      ASSERT_TRUE(created) << created.error().text();
      config = *created;
    }
    RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "echo in");
    ASSERT_TRUE(r.ok()) << kind.type << "/" << kind.format << ": " << r.error->text();
    EXPECT_EQ(r.Stdout, "in\n");
  }
}

TEST(SshTest, KeyNotAuthorizedIsALoginError) {
  TestHosts hosts(1);
  const std::string path = hosts.home() + "/.ssh/stranger";
  ASSERT_EQ(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path}), 0);
  olog::ScopedConsoleCapture quiet;
  auto config = CreateSSH(path, "root");
  ASSERT_TRUE(config);
  RemoteOutput r = RemoteExecV2(*config, hosts.ssh_address(0), "true");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "ssh: unable to authenticate, attempted methods [publickey], no supported methods remain");
}

// The copy that ran out of time is ended on the node before the command starts again: a command such as
// a data restore must never run twice at once. The second copy looks for the first one's sleep (its
// length is this test's own) and notes it when it still runs.
TEST(SshTest, CommandSlowerThanTheFirstLimitIsStartedAgainOnceTheFirstCopyIsGone) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  const std::string runs = hosts.dir(0) + "/runs";
  const std::string cmd = "echo run >> " + runs + "; if [ $(wc -l < " + runs +
                          ") -eq 1 ]; then sleep 8.3141; echo late >> " + runs +
                          "; elif pgrep -f '^sleep 8[.]3141' >/dev/null; then echo overlap >> " + runs +
                          "; fi; echo finished";
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto start = Clock::now();
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), cmd, RemoteExecLimits{.attempts = {2s, 30s, 30s}});
  // The second attempt did not wait out its own 30-s limit (the runs show no wait for the first copy).
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.Stdout, "finished\n");
  EXPECT_EQ(ReadAll(runs), "run\nrun\n");
  const std::string warning = TimeoutWarning(cmd, hosts.ssh_address(0));
  EXPECT_EQ(console.out(), warning);
  EXPECT_EQ(Count(log.text(), warning), 1u);
}

TEST(SshTest, ThreeTimeoutsGiveTheTimeoutError) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  const std::string runs = hosts.dir(0) + "/runs";
  const std::string cmd = "echo run >> " + runs + "; echo started; sleep 60";
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto start = Clock::now();
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), cmd, RemoteExecLimits{.attempts = {1s, 1s, 1s}});
  // Ended by the three 1-s limits, long before the command (60 s) would end.
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_TRUE(r.error);
  const std::string text = "RemoteExecV2 of node " + hosts.ssh_address(0) + " timeout after 3 retry";
  EXPECT_EQ(r.error->text(), text);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  const std::string warning = TimeoutWarning(cmd, hosts.ssh_address(0));
  EXPECT_EQ(Count(console.out(), warning), 3u);
  EXPECT_NE(log.text().find(text), std::string::npos);
  EXPECT_EQ(ReadAll(runs), "run\nrun\nrun\n");
}

// A server that completes the handshake and then stalls on the login (its key look-up never ends):
// a remote command's attempts end at their limits, and a copy ends at the connect time-out; nothing
// runs and nothing is written.
TEST(SshTest, ServerStallingAfterTheHandshakeIsGivenUpAtTheDeadlines) {
  TestHostsOptions options;
  options.authorized_keys_script = "#!/bin/sh\ntouch /root/asked-for-keys\nexec sleep 30\n";
  TestHosts hosts(1, options);
  SshConfig config = ConfigFor(hosts);
  config.dial.connect_timeout = 2s;
  const std::string runs = hosts.dir(0) + "/runs";
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;

  auto start = Clock::now();
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "echo run >> " + runs,
                                RemoteExecLimits{.attempts = {1s, 1s, 1s}});
  // Ended by the limits, long before the stalled key look-up (30 s) would end it.
  EXPECT_LT(Clock::now() - start, 20s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "RemoteExecV2 of node " + hosts.ssh_address(0) + " timeout after 3 retry");

  start = Clock::now();
  const std::string local = hosts.home() + "/outbox/";
  fs::create_directories(local);
  WriteAll(local + "a", "payload");
  Status copied = CopyFilesToRemote(config, hosts.ssh_address(0), {ConfFiles{"a", local, hosts.dir(0) + "/", "a", 0644}},
                                    SftpLimits{.attempts = {1s, 1s, 1s}});
  // Ended by the limits, long before the stalled key look-up (30 s) would end it.
  EXPECT_LT(Clock::now() - start, 20s);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "ssh: authenticate to " + hosts.ssh_address(0) + ": no answer within 2 s");
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_FALSE(fs::exists(hosts.dir(0) + "/a"));
  // The server got as far as looking up the client's key.
  EXPECT_TRUE(fs::exists(hosts.root_home(0) + "/asked-for-keys"));
}

// A join command's bootstrap token and certificate key never reach the log or the console: the token
// shows as its id, the key as "<hidden>", on failure and on time-out alike.
TEST(SshTest, SecretsInTheCommandAreHiddenInLogAndConsole) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  const std::string token = "canary.0123456789abcdef";
  const std::string key = "c4a7a2d1f00dfeedc4a7a2d1f00dfeed";
  const std::string join = "--token " + token + " --discovery-token=" + token + " --certificate-key '" + key + "'";
  struct Case {
    std::string cmd;
    RemoteExecLimits limits;
  };
  const Case cases[] = {
      {"echo " + token + " " + key + " >&2; exit 3; kubeadm join " + join, RemoteExecLimits{}},
      {"sleep 30; kubeadm join " + join, RemoteExecLimits{.attempts = {1s, 1s, 1s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), c.cmd, c.limits);
    ASSERT_TRUE(r.error);
    const std::string seen = log.text() + console.out() + console.err() + r.Stderr + r.Stdout + r.error->text();
    EXPECT_EQ(seen.find("0123456789abcdef"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(key), std::string::npos) << seen;
    EXPECT_NE(log.text().find("--token canary --discovery-token=canary --certificate-key '<hidden>'"),
              std::string::npos)
        << log.text();
  }
}

// Secrets the process knows, whatever the command line: the remote output that DEBUG copies to the
// console (even when a secret arrives in two pieces), and the failure and time-out lines, show a token
// by its ID and a password not at all; the output returned keeps them.
TEST(SshTest, KnownSecretsAreHiddenInWhatARemoteRunShowsAndLogs) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  olog::ScopedKnownSecrets known;
  const std::string token = "cnry42.c4n4ryt0k3n5ecre";
  const std::string password = "pw-canary-Zq81xT";
  olog::RememberSecret(token);
  olog::RememberSecret(password);
  testing::ScopedEnv debug("DEBUG", "1");
  struct Case {
    std::string name, cmd;
    RemoteExecLimits limits;
    bool ok;
    std::string shown;  // on the console's standard output
  } cases[] = {
      {"output in pieces",
       "printf 'using token: cnry42.c4n4'; sleep 0.3; printf 'ryt0k3n5ecre\\n'; echo lab:" + password + " >&2",
       RemoteExecLimits{}, true, "using token: cnry42\n"},
      {"failure", "echo " + password + "; exit 3", RemoteExecLimits{}, false, "<hidden>\n"},
      {"time-out", "sleep 30; echo " + token, RemoteExecLimits{.attempts = {1s, 1s, 1s}}, false,
       TimeoutWarning("sleep 30; echo cnry42", hosts.ssh_address(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), c.cmd, c.limits);
    EXPECT_EQ(r.ok(), c.ok);
    const std::string seen = log.text() + console.out() + console.err() + (r.error ? r.error->text() : "");
    EXPECT_EQ(seen.find("c4n4ryt0k3n5ecre"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(password), std::string::npos) << seen;
    EXPECT_NE(console.out().find(c.shown), std::string::npos) << console.out();
    if (c.ok) {
      EXPECT_EQ(r.Stdout, "using token: " + token + "\n");
      EXPECT_EQ(r.Stderr, "lab:" + password + "\n");
      EXPECT_EQ(console.err(), "lab:<hidden>\n");
    }
  }
}

class CopyTest : public ::testing::Test {
 protected:
  std::string MakeLocal(const TestHosts& hosts) {
    std::string local = hosts.home() + "/outbox/";
    fs::create_directories(local);
    return local;
  }
};

TEST_F(CopyTest, StopsAtTheMissingSecondFileAfterCopyingTheFirst) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  const std::string local = MakeLocal(hosts);
  const std::string remote = hosts.dir(0) + "/";
  WriteAll(local + "a.conf", "first\n");
  WriteAll(local + "c.conf", "third\n");
  olog::ScopedLogCapture log;
  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0),
                                  {
                                      ConfFiles{"a.conf", local, remote, "a.yaml", 0644},
                                      ConfFiles{"b.conf", local, remote, "b.yaml", 0644},
                                      ConfFiles{"c.conf", local, remote, "c.yaml", 0644},
                                  },
                                  SftpLimits{.attempts = {10s, 10s, 10s}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "open " + local + "b.conf: No such file or directory");
  EXPECT_NE(log.text().find(local + "b.conf"), std::string::npos);
  EXPECT_EQ(ReadAll(remote + "a.yaml"), "first\n");
  EXPECT_FALSE(fs::exists(remote + "b.yaml"));
  EXPECT_FALSE(fs::exists(remote + "c.yaml"));
}

TEST_F(CopyTest, ModesAreExactUnderARemoteUmaskOf077AndExistingFilesAreReplaced) {
  TestHosts hosts(1, TestHostsOptions{.umask = "077"});
  SshConfig config = ConfigFor(hosts);
  const std::string local = MakeLocal(hosts);
  const std::string remote = hosts.dir(0) + "/";

  // The umask is in force on the host: a file a remote command creates gets 0600.
  ASSERT_TRUE(RemoteExecV2(config, hosts.ssh_address(0), "touch " + remote + "probe").ok());
  EXPECT_EQ(ModeOf(remote + "probe"), 0600u);

  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteAll(local + "script.sh", "#!/bin/sh\necho hi\n", 0600);
  WriteAll(local + "kubeadm.yaml", "kind: x\n", 0600);
  WriteAll(local + "ca.key", "short\n", 0644);
  WriteAll(local + "images.tar", big, 0600);
  WriteAll(remote + "ca.key", std::string(10000, 'z'), 0666);  // longer than what replaces it

  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0),
                                  {
                                      ConfFiles{"script.sh", local, remote, "script.sh", 0755},
                                      ConfFiles{"kubeadm.yaml", local, remote, "kubeadm.yaml", 0644},
                                      ConfFiles{"ca.key", local, remote, "ca.key", 0600},
                                      ConfFiles{"images.tar", local, remote, "images.tar", 0640},
                                  });
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(ModeOf(remote + "script.sh"), 0755u);
  EXPECT_EQ(ModeOf(remote + "kubeadm.yaml"), 0644u);
  EXPECT_EQ(ModeOf(remote + "ca.key"), 0600u);
  EXPECT_EQ(ModeOf(remote + "images.tar"), 0640u);
  EXPECT_EQ(ReadAll(remote + "script.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ReadAll(remote + "ca.key"), "short\n");
  EXPECT_EQ(ReadAll(remote + "images.tar"), big);
}

TEST_F(CopyTest, MissingRemoteDirectoryIsAnError) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  const std::string local = MakeLocal(hosts);
  WriteAll(local + "a", "x");
  olog::ScopedLogCapture log;
  const std::string to = hosts.dir(0) + "/no/such/dir/";
  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0), {ConfFiles{"a", local, to, "a", 0644}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "create " + to + "a: file does not exist");
  EXPECT_NE(log.text().find(to + "a"), std::string::npos);
}

TEST_F(CopyTest, SftpSetUpThatTimesOutIsTriedAgain) {
  // The first start of the subsystem hangs until its channel ends; later ones serve.
  char tmpl[] = "/tmp/corvane-sftp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string script = std::string(tmpl) + "/slow-sftp";
  WriteAll(script,
           "#!/bin/sh\n"
           "if [ -e /root/sftp-started ]; then exec /usr/lib/openssh/sftp-server; fi\n"
           "touch /root/sftp-started\n"
           "sleep 4\n",
           0755);
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{tmpl};
  TestHostsOptions options;
  options.sftp_subsystem = script;
  TestHosts hosts(1, options);
  SshConfig config = ConfigFor(hosts);
  const std::string local = MakeLocal(hosts);
  WriteAll(local + "a", "payload");
  olog::ScopedConsoleCapture console;
  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0), {ConfFiles{"a", local, hosts.dir(0) + "/", "a", 0644}},
                                  SftpLimits{.attempts = {1s, 20s, 20s}});
  ASSERT_TRUE(copied) << copied.error().text() << "\n" << hosts.SshdLog(0);
  EXPECT_EQ(ReadAll(hosts.dir(0) + "/a"), "payload");
  EXPECT_EQ(Count(console.out(), "[INFO] SFTP client set-up timed out, retrying ..."), 1u) << console.out();
}

TEST_F(CopyTest, ThreeSftpSetUpTimeoutsGiveTheTimeoutError) {
  TestHostsOptions options;
  options.sftp_subsystem = "/bin/sleep 30";
  TestHosts hosts(1, options);
  SshConfig config = ConfigFor(hosts);
  const std::string local = MakeLocal(hosts);
  WriteAll(local + "a", "payload");
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto start = Clock::now();
  auto copied = CopyFilesToRemote(config, hosts.ssh_address(0), {ConfFiles{"a", local, hosts.dir(0) + "/", "a", 0644}},
                                  SftpLimits{.attempts = {1s, 1s, 1s}});
  // Ended by the attempts' limits, long before the stalled subsystem (30 s) would end them.
  EXPECT_LT(Clock::now() - start, 20s);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "SFTP client set-up failed: timeout after 3 retries");
  EXPECT_EQ(Count(console.out(), "[INFO] SFTP client set-up timed out, retrying ..."), 3u);
  EXPECT_NE(log.text().find("SFTP client set-up failed: timeout after 3 retries"), std::string::npos);
  EXPECT_FALSE(fs::exists(hosts.dir(0) + "/a"));
}

TEST(SshTest, DebugCopiesRemoteOutputToTheConsoleWhileCapturing) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  ::setenv("DEBUG", "1", 1);
  RemoteOutput r;
  std::string out, err;
  {
    olog::ScopedConsoleCapture console;
    r = RemoteExecV2(config, hosts.ssh_address(0), "echo to-out; echo to-err >&2");
    out = console.out();
    err = console.err();
  }
  ::unsetenv("DEBUG");
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.Stdout, "to-out\n");
  EXPECT_EQ(r.Stderr, "to-err\n");
  EXPECT_EQ(out, "to-out\n");
  EXPECT_EQ(err, "to-err\n");

  olog::ScopedConsoleCapture console;
  EXPECT_TRUE(RemoteExecV2(config, hosts.ssh_address(0), "echo quiet").ok());
  EXPECT_EQ(console.out(), "");
}

TEST(SshTest, ParallelCallsOnSeveralNodes) {
  TestHosts hosts(3);
  SshConfig config = ConfigFor(hosts);
  std::vector<RemoteOutput> results(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = RemoteExecV2(config, hosts.ssh_address(i % 3), "echo " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error->text();
    EXPECT_EQ(results[i].Stdout, std::to_string(i) + "\n");
  }
}

// The client's port of a session, from the SSH_CLIENT line ("address port 22") a command printed.
std::string ClientPort(const std::string& ssh_client_line) {
  std::istringstream words(ssh_client_line);
  std::string address, port;
  words >> address >> port;
  return port;
}

// Commands and copies to one host, as one login, travel over one connection for as long as the process
// runs; another host, or another login to the same host, has a connection of its own.
TEST(SshConnectionTest, OneConnectionPerHostAndLoginForEveryCommandAndCopy) {
  TestHosts hosts(2);
  SshConfig config = ConfigFor(hosts);
  const std::string local = hosts.home() + "/outbox/";
  fs::create_directories(local);
  WriteAll(local + "a.conf", "first\n");
  WriteAll(local + "b.conf", "second\n");
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string remote = hosts.dir(k) + "/";
    for (int i = 0; i < 5; ++i) {
      RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(k), "echo " + std::to_string(i) + "; hostname");
      ASSERT_TRUE(r.ok()) << r.error->text();
      EXPECT_EQ(r.Stdout, std::to_string(i) + "\n" + hosts.hostname(k) + "\n");
    }
    Status copied = CopyFilesToRemote(config, hosts.ssh_address(k),
                                      {ConfFiles{"a.conf", local, remote, "a.yaml", 0644},
                                       ConfFiles{"b.conf", local, remote, "b.yaml", 0600}});
    ASSERT_TRUE(copied) << copied.error().text();
    RemoteOutput after = RemoteExecV2(config, hosts.ssh_address(k), "cat " + remote + "a.yaml " + remote + "b.yaml");
    ASSERT_TRUE(after.ok()) << after.error->text();
    EXPECT_EQ(after.Stdout, "first\nsecond\n");
    // A command that fails leaves the connection as good as it was.
    RemoteOutput failed = RemoteExecV2(config, hosts.ssh_address(k), "exit 4");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->text(), "Process exited with status 4");
    EXPECT_TRUE(RemoteExec(config, hosts.ssh_address(k), "true").ok());
  }
  for (int k = 0; k < 2; ++k) EXPECT_EQ(Count(hosts.SshdLog(k), "Accepted publickey"), 1u) << hosts.SshdLog(k);

  // Settings made again from the same key file are the same login; another key is another login.
  SshConfig again = ConfigFor(hosts);
  EXPECT_TRUE(RemoteExecV2(again, hosts.ssh_address(0), "true").ok());
  EXPECT_EQ(Count(hosts.SshdLog(0), "Accepted publickey"), 1u);
  const std::string other_key = hosts.home() + "/.ssh/other";
  ASSERT_EQ(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", other_key}), 0);
  hosts.AuthorizeKey(ReadAll(other_key + ".pub"));
  SshConfig other;
  {
    olog::ScopedConsoleCapture quiet;
    auto made = CreateSSH(other_key, "root");
    ASSERT_TRUE(made) << made.error().text();
    other = *made;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RemoteExecV2(other, hosts.ssh_address(0), "true").ok());
  EXPECT_TRUE(RemoteExecV2(config, hosts.ssh_address(0), "true").ok());
  EXPECT_EQ(Count(hosts.SshdLog(0), "Accepted publickey"), 2u) << hosts.SshdLog(0);

  // Closing what is kept tells each server (host 0 has two connections, host 1 one); the next command
  // logs in again.
  ssh::ConnectionPool::Process().Close();
  for (int k = 0; k < 2; ++k) {
    const size_t expected = k == 0 ? 2u : 1u;
    EXPECT_TRUE(testing::Eventually(
        [&] { return Count(hosts.SshdLog(k), "Received disconnect from") == expected; }, 5s))
        << hosts.SshdLog(k);
  }
  EXPECT_TRUE(RemoteExecV2(config, hosts.ssh_address(1), "true").ok());
  EXPECT_EQ(Count(hosts.SshdLog(1), "Accepted publickey"), 2u) << hosts.SshdLog(1);
}

// The server ends the connection between two steps (its processes end gracefully or are killed), or no
// longer answers on it (they are stopped): the next step, a command or a copy, runs over a new
// connection, without a word on the console, and later steps use that one. A server that does not answer
// takes the connect time-out to tell.
TEST(SshConnectionTest, KeptConnectionTheServerEndedOrAbandonedIsReplacedForTheNextStep) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  config.dial.connect_timeout = 2s;
  const std::string local = hosts.home() + "/outbox/";
  fs::create_directories(local);
  WriteAll(local + "a", "payload");
  struct Case {
    std::string name;
    int signal;
    bool copy;
    bool logged;  // the step found the connection failing (rather than ended) and says so in the log
  } cases[] = {
      {"command after TERM", SIGTERM, false, false}, {"command after KILL", SIGKILL, false, false},
      {"command after STOP", SIGSTOP, false, true},  {"copy after TERM", SIGTERM, true, false},
      {"copy after KILL", SIGKILL, true, false},     {"copy after STOP", SIGSTOP, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoteExecV2(config, hosts.ssh_address(0), "true").ok());
    const size_t logins = Count(hosts.SshdLog(0), "Accepted publickey");
    if (c.signal == SIGSTOP) {
      ASSERT_GT(hosts.SignalConnections(0, SIGSTOP), 0);
    } else {
      ASSERT_GT(hosts.DropConnections(0, c.signal), 0);
    }
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    const auto start = Clock::now();
    if (c.copy) {
      const std::string name = "copied-" + std::to_string(n++);
      Status copied = CopyFilesToRemote(config, hosts.ssh_address(0),
                                        {ConfFiles{"a", local, hosts.dir(0) + "/", name, 0640}},
                                        SftpLimits{.attempts = {20s, 20s, 20s}});
      ASSERT_TRUE(copied) << copied.error().text();
      EXPECT_EQ(ReadAll(hosts.dir(0) + "/" + name), "payload");
      EXPECT_EQ(ModeOf(hosts.dir(0) + "/" + name), 0640u);
    } else {
      RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), "echo again",
                                    RemoteExecLimits{.attempts = {20s, 20s, 20s}});
      ASSERT_TRUE(r.ok()) << r.error->text();
      EXPECT_EQ(r.Stdout, "again\n");
    }
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(log.text().find("Kept connection to " + hosts.ssh_address(0) + " failed") != std::string::npos, c.logged)
        << log.text();
    EXPECT_TRUE(RemoteExecV2(config, hosts.ssh_address(0), "true").ok());
    EXPECT_EQ(Count(hosts.SshdLog(0), "Accepted publickey"), logins + 1) << hosts.SshdLog(0);
    if (c.signal == SIGSTOP) hosts.DropConnections(0, SIGKILL);
  }
}

// An attempt that runs out of time keeps its connection, which may be stuck in it: the command is
// stopped and run again over another connection, and the stuck one is never used again.
TEST(SshConnectionTest, RetryAfterATimeOutRunsOnANewConnection) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  RemoteOutput first = RemoteExecV2(config, hosts.ssh_address(0), "echo $SSH_CLIENT");
  ASSERT_TRUE(first.ok()) << first.error->text();
  const std::string kept = ClientPort(first.Stdout);
  ASSERT_FALSE(kept.empty()) << first.Stdout;

  const std::string runs = hosts.dir(0) + "/runs";
  const std::string cmd = "echo $SSH_CLIENT >> " + runs + "; if [ $(wc -l < " + runs +
                          ") -eq 1 ]; then sleep 30; fi; echo $SSH_CLIENT";
  olog::ScopedConsoleCapture console;
  RemoteOutput r = RemoteExecV2(config, hosts.ssh_address(0), cmd, RemoteExecLimits{.attempts = {2s, 30s, 30s}});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(console.out(), TimeoutWarning(cmd, hosts.ssh_address(0)));
  std::istringstream lines(ReadAll(runs));
  std::string attempt1, attempt2;
  std::getline(lines, attempt1);
  std::getline(lines, attempt2);
  // The first attempt ran on the kept connection, the second on another one, which is kept from then on.
  EXPECT_EQ(ClientPort(attempt1), kept);
  const std::string retry = ClientPort(r.Stdout);
  EXPECT_EQ(ClientPort(attempt2), retry);
  EXPECT_NE(retry, kept);
  RemoteOutput later = RemoteExecV2(config, hosts.ssh_address(0), "echo $SSH_CLIENT");
  ASSERT_TRUE(later.ok()) << later.error->text();
  EXPECT_EQ(ClientPort(later.Stdout), retry);
}

// Commands to one host from several threads at once (the restore's health probes, a probe given up on
// while the next one starts): each gets its own output, none fails.
TEST(SshConnectionTest, ParallelCommandsToOneHostEachGetTheirOwnOutput) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::vector<std::vector<RemoteOutput>> results(kThreads, std::vector<RemoteOutput>(kRounds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        results[t][i] = RemoteExecV2(config, hosts.ssh_address(0),
                                     "echo " + word + "; head -c 20000 /dev/zero | tr '\\0' " + std::to_string(t) +
                                         "; echo " + word + " >&2");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string word = std::to_string(t) + "-" + std::to_string(i);
      const RemoteOutput& r = results[t][i];
      ASSERT_TRUE(r.ok()) << word << ": " << r.error->text();
      EXPECT_EQ(r.Stdout, word + "\n" + std::string(20000, static_cast<char>('0' + t)));
      EXPECT_EQ(r.Stderr, word + "\n");
    }
  }
  // No more connections than commands ran at once.
  EXPECT_LE(Count(hosts.SshdLog(0), "Accepted publickey"), static_cast<size_t>(kThreads));
}

// A started command that is held (the lock a restore keeps on another master) beats on a connection of its
// own while commands to the same host go over the kept one: several threads' commands run while the beats
// go on, closing the kept connections leaves the held one beating, and ending the session ends its
// connection, not the kept one.
TEST(SshConnectionTest, HeldCommandBeatsOnItsOwnConnectionBesideTheKeptOne) {
  TestHosts hosts(1);
  SshConfig config = ConfigFor(hosts);
  RemoteOutput first = RemoteExecV2(config, hosts.ssh_address(0), "echo $SSH_CLIENT");
  ASSERT_TRUE(first.ok()) << first.error->text();
  const std::string kept = ClientPort(first.Stdout);
  ASSERT_FALSE(kept.empty()) << first.Stdout;

  const std::string beats = hosts.root_home(0) + "/beats";
  const std::string held = hosts.root_home(0) + "/held";
  RemoteStarted started = RemoteStart(
      config, hosts.ssh_address(0),
      "touch /root/held; echo $SSH_CLIENT; n=0; while IFS= read -r _; do n=$((n + 1)); echo $n >/root/beats; done; "
      "rm -f /root/held");
  ASSERT_TRUE(started.output.ok()) << started.output.error->text() << started.output.Stderr;
  ASSERT_TRUE(started.session);
  const std::string own = ClientPort(started.output.Stdout);
  EXPECT_FALSE(own.empty()) << started.output.Stdout;
  EXPECT_NE(own, kept);
  auto beat_count = [&] { return std::atoi(testing::Slurp(beats).c_str()); };

  // Commands from three threads for longer than two beats; each sees the kept connection or one of its
  // own, never the held one.
  constexpr int kThreads = 3;
  std::vector<std::vector<RemoteOutput>> results(kThreads);
  std::vector<std::thread> threads;
  const auto until = Clock::now() + kRemoteHeartbeat * 2 + 1s;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (Clock::now() < until) results[t].push_back(RemoteExecV2(config, hosts.ssh_address(0), "echo $SSH_CLIENT"));
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_FALSE(results[t].empty());
    for (const RemoteOutput& r : results[t]) {
      ASSERT_TRUE(r.ok()) << r.error->text();
      EXPECT_NE(ClientPort(r.Stdout), own);
    }
  }
  const int during = beat_count();
  EXPECT_GE(during, 2);

  // The kept connections close; the held one goes on beating.
  ssh::ConnectionPool::Process().Close();
  EXPECT_TRUE(testing::Eventually([&] { return beat_count() > during; }, kRemoteHeartbeat * 2)) << beat_count();
  EXPECT_TRUE(fs::exists(held));
  RemoteOutput after = RemoteExecV2(config, hosts.ssh_address(0), "echo $SSH_CLIENT");
  ASSERT_TRUE(after.ok()) << after.error->text();
  const std::string reopened = ClientPort(after.Stdout);
  EXPECT_NE(reopened, own);

  // Ending the session ends the held command; the kept connection serves on.
  started.session.reset();
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(held); }, 10s));
  RemoteOutput last = RemoteExecV2(config, hosts.ssh_address(0), "echo $SSH_CLIENT");
  ASSERT_TRUE(last.ok()) << last.error->text();
  EXPECT_EQ(ClientPort(last.Stdout), reopened);
}

}  // namespace
}  // namespace corvane::exec
