// Which keepalived file a master takes from its run directory, the service steps, and the failures that
// stop the set-up before anything is installed. Installing on a real interface is in the integration tests.
#include "lifecycle/keepalived.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "console/log.hpp"
#include "console/output.hpp"
#include "harness/fakes/fake_spawn.hpp"

namespace corvane::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeSpawn;

class RunDir {
 public:
  explicit RunDir(const std::vector<std::string>& names) {
    char tmpl[] = "/tmp/keepalived-unit-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = std::string(tmpl) + "/";
    for (const std::string& n : names) std::ofstream(path_ + n) << "interface INTERFACE\n";
  }
  ~RunDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(KeepalivedFileTest, FirstKeepalivedEntryInByteOrderNamesTheNode) {
  struct Case {
    std::vector<std::string> names;
    std::string want_name;     // empty: an error is expected
    std::string want_address;  // or the error text after the directory is put in for "%d"
  } cases[] = {
      // Byte order, not numeric order: "1" sorts before "9".
      {{"check_apiserver.sh", "keepalived-10.0.0.9", "keepalived-10.0.0.10", "ha.yaml"}, "keepalived-10.0.0.10",
       "10.0.0.10"},
      // "-" sorts before "."; the address ends at the next "-".
      {{"keepalived.conf.orig", "keepalived-10.1.1.5-old"}, "keepalived-10.1.1.5-old", "10.1.1.5"},
      {{"keepalived-fd00::5", "kubeadm-config.yaml"}, "keepalived-fd00::5", "fd00::5"},
      {{"check_apiserver.sh", "Keepalived-10.0.0.3", "ha.yaml"}, "", "no keepalived file found in %d"},
      {{}, "", "no keepalived file found in %d"},
      // The bare name sorts first and holds no address.
      {{"keepalived", "keepalived-10.0.0.2"}, "", "keepalived file keepalived does not name a node address"},
      {{"keepalived-"}, "", "keepalived file keepalived- does not name a node address"},
  };
  for (const Case& c : cases) {
    RunDir dir(c.names);
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto got = findKeepalivedFile(dir.path());
    if (c.want_name.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.want_address;
      if (auto at = want.find("%d"); at != std::string::npos) want.replace(at, 2, dir.path());
      EXPECT_EQ(got.error().text(), want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Name, c.want_name);
    EXPECT_EQ(got->Address, c.want_address);
  }
  auto missing = findKeepalivedFile("/tmp/keepalived-unit-no-such-dir/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open /tmp/keepalived-unit-no-such-dir/: ")) << missing.error().text();
}

TEST(KeepalivedServiceTest, RestartThenEnableAndStopAtTheFirstFailure) {
  olog::ScopedLogCapture log;
  {
    FakeSpawn fake;
    ASSERT_TRUE(RunKeepAlived());
    EXPECT_EQ(fake.commands_ran(),
              (std::vector<std::string>{"systemctl restart keepalived", "systemctl enable keepalived"}));
  }
  {
    FakeSpawn fake;
    fake.On("systemctl restart", FakeAnswer{.err = "Unit keepalived.service not found.", .exit_status = 5});
    EXPECT_FALSE(RunKeepAlived());
    EXPECT_EQ(fake.commands_ran(), (std::vector<std::string>{"systemctl restart keepalived"}));
  }
  {
    FakeSpawn fake;
    fake.On("systemctl enable", FakeAnswer{.exit_status = 1});
    EXPECT_FALSE(RunKeepAlived());
    EXPECT_EQ(fake.commands_ran().size(), 2u);
  }
}

// Failures found before anything is written: nothing is installed and no service command runs.
TEST(KeepalivedSetupTest, MissingFileOrInterfaceStopsBeforeInstalling) {
  struct Case {
    std::vector<std::string> names;
    std::string want_error;
  } cases[] = {
      {{"check_apiserver.sh"}, "no keepalived file found in "},
      {{"check_apiserver.sh", "keepalived"}, "keepalived file keepalived does not name a node address"},
      // 198.18.0.0/24 is only ever assigned inside test network namespaces.
      {{"check_apiserver.sh", "keepalived-198.18.0.251"}, "Interfaces is not found for address 198.18.0.251"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_error);
    RunDir dir(c.names);
    FakeSpawn fake;
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto s = KeepAlived(dir.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.want_error)) << s.error().text();
    EXPECT_EQ(console.out(), "Configuring keepalived for HA ...\n");
    EXPECT_NE(log.text().find(s.error().text()), std::string::npos) << log.text();
    EXPECT_TRUE(fake.commands_ran().empty());
  }
}

}  // namespace
}  // namespace corvane::lifecycle
