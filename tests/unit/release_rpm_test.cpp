/*
 * Tests how package versions are read and compared. getNumericVersion cuts an rpm query line down
 * to version-release. Local queries run through FakeSpawn, and remote ones through FakeRemote,
 * which swaps the SSH execution seam for a map of answers keyed by address. MatchRemoteVersion
 * builds on both: it queries the local package first, then asks each other master in turn. The
 * yum-based isRpmInstalled check reads yum's exit status and output to tell "not installed" apart
 * from a failure.
 */
#include "release/rpm.hpp"

#include <gtest/gtest.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::release {
namespace {

using corvane::testing::FakeAnswer;
using corvane::testing::FakeSpawn;

TEST(RpmVersionTest, GetNumericVersion) {
  struct Case {
    // The line is trimmed and a leading prefix of the given package's name plus '-' is removed.
    // The text before .el7 is kept, so kubelet-1.12.7-1.1.2.el7.x86_64 gives 1.12.7-1.1.2, and
    // el7_9 counts as el7.
    std::string line, name, want;
  } cases[] = {
      {"kubelet-1.12.7-1.1.2.el7.x86_64", "kubelet", "1.12.7-1.1.2"},
      {"1.12.7-1.el7", "kubelet", "1.12.7-1"},  // no name prefix: the start is kept
      {" kubeadm-1.12.10-1.0.10.el7.x86_64\n", "kubeadm", "1.12.10-1.0.10"},
      {"corvane-1.0-2.el7_9.noarch", "corvane", "1.0-2"},
      {"kubelet-1.12.7-1.1.2.el7.x86_64", "kubeadm", "kubelet-1.12.7-1.1.2"},  // another name's prefix stays
  };
  for (const Case& c : cases) {
    Result<std::string> v = getNumericVersion(c.line, c.name);
    ASSERT_TRUE(v) << c.line << ": " << v.error().text();
    EXPECT_EQ(*v, c.want) << c.line;
  }
  // Packages of other distributions, or texts that are no version at all, fail instead of being cut.
  for (std::string line : {"kubeadm-1.12.10-1.0.10.el8.x86_64", "kubeadm-1.12.10-1.fc38.x86_64", "kubeadm-el7",
                           "el7", "kubeadm-1.12.10-1el7", "kubeadm-.el7", ""}) {
    // Each failure names the package, so callers' messages show which query went wrong.
    Result<std::string> v = getNumericVersion(line, "kubeadm");
    ASSERT_FALSE(v) << line << " gave " << *v;
    EXPECT_NE(v.error().text().find("kubeadm"), std::string::npos);
  }
}

TEST(RpmVersionTest, LocalVersionAndMajorVersion) {
  FakeSpawn fake;
  olog::ScopedLogCapture log;
  fake.On("rpm -q kubeadm", FakeAnswer{.out = "kubeadm-1.12.10-1.0.10.el7.x86_64\n"});
  fake.On("rpm -q kubelet", FakeAnswer{.out = "package kubelet is not installed\n", .exit_status = 1});
  fake.On("rpm -q corvane", FakeAnswer{.out = "corvane-1.0-1.el8.x86_64\n"});

  EXPECT_EQ(getRPMVersion("kubeadm").value(), "1.12.10-1.0.10");
  // GetMajorVersion runs rpm again instead of reusing the previous answer, which is why rpm -q
  // kubeadm appears twice in the run list. It keeps the text before the first '-'.
  EXPECT_EQ(GetMajorVersion("kubeadm").value(), "1.12.10");

  olog::ScopedConsoleCapture console;
  Result<std::string> missing = GetMajorVersion("kubelet");
  ASSERT_FALSE(missing);
  // The returned error is only the exit status. The console line adds stdout and stderr in
  // brackets, and the log gets a shorter form.
  EXPECT_EQ(missing.error().text(), "exit status 1");
  EXPECT_EQ(console.out(), "Failed to get the version of  kubelet [package kubelet is not installed] [] exit status 1\n");
  EXPECT_NE(log.text().find("Failed to get rpm version of  kubelet   exit status 1"), std::string::npos) << log.text();

  // rpm succeeds here, but the el8 package fails in parsing.
  EXPECT_FALSE(GetMajorVersion("corvane"));
  EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{"rpm -q kubeadm", "rpm -q kubeadm", "rpm -q kubelet",
                                                           "rpm -q corvane"}));
}

TEST(RpmVersionTest, IsRpmInstalled) {
  FakeSpawn fake;
  olog::ScopedLogCapture log;
  // The yum query names the package as name-version joined by '-'.
  fake.On("yum list installed metrics-server-0.3.1-2.1.8.el7", FakeAnswer{.out = "Installed Packages\n"});
  fake.On("yum list installed logging-1.0-1",
          FakeAnswer{.err = "Error: No matching Packages to list\n", .exit_status = 1});
  fake.On("yum list installed broken-1.0-1",
          FakeAnswer{.out = "Loaded plugins\n", .err = "rpmdb open failed\n", .exit_status = 1});

  EXPECT_EQ(isRpmInstalled("metrics-server", "0.3.1-2.1.8.el7").value(), true);
  // Exit status 1 alone is not a failure here. With yum's no-match message the answer is false;
  // the case below has the same status but other output and gives an error.
  EXPECT_EQ(isRpmInstalled("logging", "1.0-1").value(), false);
  EXPECT_EQ(isRpmInstalled("broken", "1.0-1").error().text(),
            "Failure when calling yum. Error: exit status 1 StdErr: [Loaded plugins] [rpmdb open failed]");

  FakeSpawn no_yum;
  // This second fake answers yum as not found, so the spawn fails before any program runs. The
  // error quotes that lookup failure, and the test relies on the newer fake answering while both
  // live.
  no_yum.On("yum", FakeAnswer{.not_found = true});
  Result<bool> r = isRpmInstalled("logging", "1.0-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Failure when calling yum. Error: exec: \"yum\": executable file not "
                                           "found in $PATH StdErr: "))
      << r.error().text();
}

// Replaces remote execution while it lives: answers by address, records "address command"; an address
// without an answer is unreachable.
struct FakeRemote {
  std::map<std::string, exec::RemoteOutput> answers;
  std::vector<std::string> calls;
  // The handler captures this, so it reads answers and fills calls of the same object for as long
  // as the seam member lives.
  exec::ScopedRemoteSeam seam{{.exec = [this](const exec::SshConfig&, std::string_view address,
                                              std::string_view command) {
    calls.push_back(std::string(address) + " " + std::string(command));
    auto it = answers.find(std::string(address));
    // An address with no answer gets an error shaped like a refused TCP dial, with empty output.
    return it == answers.end()
               ? exec::RemoteOutput{.error = Error("dial tcp " + std::string(address) + ": connection refused")}
               : it->second;
  }}};
};

TEST(RpmVersionTest, GetRemoteRpmVersion) {
  FakeRemote remote;
  // Output wrapped in \r\n and spaces still parses, so remote text is trimmed before the .el7 cut.
  remote.answers["198.18.0.2:22"] = {.Stdout = "\r\n  kubeadm-1.12.10-1.0.10.el7.x86_64 \r\n"};
  remote.answers["198.18.0.3:22"] = {.Stderr = "sh: rpm: command not found", .error = Error("exit status 127")};
  remote.answers["198.18.0.4:22"] = {.Stdout = "package kubeadm is not installed\n"};
  const exec::SshConfig config;

  EXPECT_EQ(getRemoteRpmVersion(config, "198.18.0.2:22", "kubeadm").value(), "1.12.10-1.0.10");
  // A failed remote command gives an error that joins the run error and stderr.
  EXPECT_EQ(getRemoteRpmVersion(config, "198.18.0.3:22", "kubeadm").error().text(),
            "Error geting remote rom version, exit status 127, sh: rpm: command not found");
  // The command succeeds, but its output is no package line, so parsing fails.
  EXPECT_FALSE(getRemoteRpmVersion(config, "198.18.0.4:22", "kubeadm"));
  // Nodes are addressed as host:22, and the remote command is the same rpm -q the local check
  // runs.
  EXPECT_EQ(remote.calls.front(), "198.18.0.2:22 rpm -q kubeadm");
}

TEST(RpmVersionTest, MatchRemoteVersion) {
  FakeSpawn fake;
  olog::ScopedLogCapture log;
  olog::ScopedConsoleCapture console;
  fake.On("rpm -q corvane", FakeAnswer{.out = "corvane-1.3.0-2.el7.x86_64"});
  const exec::RemoteOutput same{.Stdout = "corvane-1.3.0-2.el7.x86_64\n"};
  const exec::RemoteOutput older{.Stdout = "corvane-1.2.9-1.el7.x86_64\n"};
  const exec::SshConfig config;
  // MyIp is one of the listed nodes, so it must be skipped rather than queried over SSH.
  MasterSet masters{.Nodes = {"198.18.0.1", "198.18.0.2", "198.18.0.3"}, .MyIp = "198.18.0.1"};

  {  // every other master asked, on port 22, in order; this node is skipped
    FakeRemote remote;
    remote.answers = {{"198.18.0.2:22", same}, {"198.18.0.3:22", same}};
    EXPECT_TRUE(MatchRemoteVersion("corvane", masters, config));
    EXPECT_EQ(remote.calls,
              (std::vector<std::string>{"198.18.0.2:22 rpm -q corvane", "198.18.0.3:22 rpm -q corvane"}));
  }
  {  // the first different master is named and the walk stops there
    FakeRemote remote;
    remote.answers = {{"198.18.0.2:22", older}, {"198.18.0.3:22", older}};
    EXPECT_EQ(MatchRemoteVersion("corvane", masters, config).error().text(),
              "Version of corvane is not same on remote node 198.18.0.2");
    // A single remote call shows the walk stops at the first mismatch.
    EXPECT_EQ(remote.calls.size(), 1u);
  }
  {  // an unreachable master counts as different
    FakeRemote remote;
    remote.answers = {{"198.18.0.2:22", same}};
    EXPECT_EQ(MatchRemoteVersion("corvane", masters, config).error().text(),
              "Version of corvane is not same on remote node 198.18.0.3");
  }
  {  // a single master checks nothing, even with other nodes listed
    FakeRemote remote;
    // Counting local commands before the call shows that even the local rpm query is skipped for a
    // single master.
    size_t ran = fake.commands_ran().size();
    MasterSet single = masters;
    single.SingleMaster = true;
    EXPECT_TRUE(MatchRemoteVersion("corvane", single, config));
    EXPECT_TRUE(remote.calls.empty());
    EXPECT_EQ(fake.commands_ran().size(), ran);
  }
  {  // no local package: nothing remote is asked
    FakeRemote remote;
    // Registering the same command again replaces its answer for the calls that follow.
    fake.On("rpm -q corvane", FakeAnswer{.out = "package corvane is not installed", .exit_status = 1});
    EXPECT_EQ(MatchRemoteVersion("corvane", masters, config).error().text(),
              "Failed to get corvane version on the local node: exit status 1");
    EXPECT_TRUE(remote.calls.empty());
  }
}

}  // namespace
}  // namespace corvane::release
