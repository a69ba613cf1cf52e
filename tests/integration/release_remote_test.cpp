// Package versions on other masters, read over SSH from real sshd test hosts that answer "rpm -q" with a
// stand-in of our own; this node's rpm is answered through the process seam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_spawn.hpp"
#include "harness/hosts/test_hosts.hpp"
#include "release/rpm.hpp"

namespace corvane::release {
namespace {

using testing::FakeAnswer;
using testing::FakeSpawn;
using testing::TestHosts;

constexpr const char* kLocalAnswer = "corvane-1.3.0-2.el7.x86_64\n";

// Installs on host k an "rpm" that knows one package at one full version (name-version-release.el7.arch)
// and answers like rpm for anything else. Root's shell on the host reads /root/.bashrc for a command
// sent over SSH, so a directory prepended to PATH there is searched first.
void InstallRpm(const TestHosts& hosts, int k, const std::string& package, const std::string& full) {
  const std::string bin = hosts.dir(k) + "/bin";
  const std::string script = "#!/bin/sh\n"
                             "if [ \"$#\" -eq 2 ] && [ \"$1\" = -q ] && [ \"$2\" = '" + package + "' ]; then\n"
                             "  echo '" + full + "'\n"
                             "  exit 0\n"
                             "fi\n"
                             "echo \"package $2 is not installed\"\n"
                             "exit 1\n";
  testing::RunResult r = hosts.Run(
      k, {"/bin/sh", "-c",
          "mkdir -p \"$1\" && printf '%s' \"$2\" > \"$1/rpm\" && chmod 755 \"$1/rpm\" && "
          "printf 'export PATH=\"%s:$PATH\"\\n' \"$1\" > /root/.bashrc",
          "install", bin, script});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

exec::SshConfig ConfigFor(const TestHosts& hosts) {
  olog::ScopedConsoleCapture quiet;
  auto config = exec::CreateSSH(hosts.client_key(), "root");
  EXPECT_TRUE(config) << config.error().text();
  return config.value_or(exec::SshConfig{});
}

// This node (the lab's client side) first, then the two hosts.
MasterSet MastersOf(const TestHosts& hosts) {
  return MasterSet{.Nodes = {hosts.lab().addr(0), hosts.address(0), hosts.address(1)}, .MyIp = hosts.lab().addr(0)};
}

TEST(ReleaseRemoteTest, RemoteVersionIsReadAndMatched) {
  TestHosts hosts(2);
  InstallRpm(hosts, 0, "corvane", "corvane-1.3.0-2.el7.x86_64");
  InstallRpm(hosts, 1, "corvane", "corvane-1.3.0-2.el7.x86_64");
  const exec::SshConfig config = ConfigFor(hosts);
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;
  FakeSpawn fake;
  fake.On("rpm -q corvane", FakeAnswer{.out = kLocalAnswer});

  Result<std::string> v = getRemoteRpmVersion(config, hosts.ssh_address(0), "corvane");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, "1.3.0-2");

  // A package the host does not have: rpm's exit status and its (empty) error output are reported.
  Result<std::string> missing = getRemoteRpmVersion(config, hosts.ssh_address(0), "kubeadm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Error geting remote rom version, Process exited with status 1, ");

  Status st = MatchRemoteVersion("corvane", MastersOf(hosts), config);
  EXPECT_TRUE(st) << st.error().text();
  // Only this node's rpm ran locally; the masters were asked over SSH.
  EXPECT_EQ(fake.commands_ran(), std::vector<std::string>{"rpm -q corvane"});
}

TEST(ReleaseRemoteTest, DifferentReleaseOnAMasterIsNamed) {
  TestHosts hosts(2);
  InstallRpm(hosts, 0, "corvane", "corvane-1.3.0-2.el7.x86_64");
  // Same version, other release: still a different version-release.
  InstallRpm(hosts, 1, "corvane", "corvane-1.3.0-3.el7.x86_64");
  const exec::SshConfig config = ConfigFor(hosts);
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;
  FakeSpawn fake;
  fake.On("rpm -q corvane", FakeAnswer{.out = kLocalAnswer});

  EXPECT_EQ(getRemoteRpmVersion(config, hosts.ssh_address(1), "corvane").value_or(""), "1.3.0-3");
  Status st = MatchRemoteVersion("corvane", MastersOf(hosts), config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Version of corvane is not same on remote node " + hosts.address(1));
}

TEST(ReleaseRemoteTest, UnreachableMasterCountsAsDifferent) {
  TestHosts hosts(2);
  InstallRpm(hosts, 0, "corvane", "corvane-1.3.0-2.el7.x86_64");
  InstallRpm(hosts, 1, "corvane", "corvane-1.3.0-2.el7.x86_64");
  hosts.StopSshd(1);
  const exec::SshConfig config = ConfigFor(hosts);
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;
  FakeSpawn fake;
  fake.On("rpm -q corvane", FakeAnswer{.out = kLocalAnswer});

  Result<std::string> v = getRemoteRpmVersion(config, hosts.ssh_address(1), "corvane");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("Error geting remote rom version, ")) << v.error().text();

  Status st = MatchRemoteVersion("corvane", MastersOf(hosts), config);
  ASSERT_FALSE(st);
  // The connection error itself is not part of the answer.
  EXPECT_EQ(st.error().text(), "Version of corvane is not same on remote node " + hosts.address(1));
}

}  // namespace
}  // namespace corvane::release
