// SSH client settings, address and exit texts, the one-shot attempt runner and the remote seam, without a
// server (the real sshd is in tests/integration/ssh_test.cpp).
#include "exec/ssh.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh_attempt.hpp"
#include "harness/fakes/command.hpp"

namespace corvane::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch directory with keys made by ssh-keygen.
class KeyDir {
 public:
  // mkdtemp fills in the XXXXXX of tmpl in place and makes the directory; dir_ copies the result
  // before tmpl leaves scope.
  KeyDir() {
    char tmpl[] = "/tmp/corvane-sshkeys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~KeyDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  // Makes a key of the given type and format ("" for OpenSSH's own) and returns its path.
  std::string Make(const std::string& name, const std::string& type, const std::string& format = "",
                   const std::string& passphrase = "") const {
    std::string path = dir_ + "/" + name;
    // -N sets the passphrase, empty meaning none, -C "" gives an empty comment and -q silences
    // progress; -m is added only when a format is asked for.
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "", "-f", path};
    if (!format.empty()) {
      argv.push_back("-m");
      argv.push_back(format);
    }
    testing::RunResult r = testing::RunToCompletion(argv);
    // A failed ssh-keygen is reported with both its streams, yet the path is still returned, so
    // the test goes on to fail at CreateSSH.
    EXPECT_EQ(r.status, 0) << "ssh-keygen " << type << " " << format << "\n" << r.out << r.err;
    return path;
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

// Reads the whole file as text; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied now, because the pointer getenv returns need not stay valid after
    // setenv or unsetenv.
    if (const char* old = std::getenv(name)) saved_ = old;
    // A null value unsets the variable, which differs from setting it empty;
    // KnownHostsFileIsTheRunningUsersOwn uses both.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restores the earlier state exactly: a variable that was unset before is unset again rather
    // than left empty.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a raw pointer, so the name passed in must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(CreateSSHTest, EmptyKeyPathOrUserFailsBeforePrintingAnything) {
  olog::ScopedConsoleCapture console;
  // The pairs leave the key, the user or both empty; all three give the same message.
  for (auto [key, user] : {std::pair{"", "root"}, std::pair{"/root/.ssh/id_rsa", ""}, std::pair{"", ""}}) {
    auto config = CreateSSH(key, user);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "ssh private_key or ssh user name is missing");
  }
  // Nothing was printed, so this check comes before the "CreateSSH private_key:" line that the
  // other tests see.
  EXPECT_EQ(console.out(), "");
}

TEST(CreateSSHTest, UnreadableKeyFileIsLoggedAndReturned) {
  olog::ScopedConsoleCapture console;
  olog::ScopedLogCapture log;
  auto config = CreateSSH("/nonexistent/id_rsa", "root");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "open /nonexistent/id_rsa: No such file or directory");
  // The announcing line is printed first, and only then does opening the key file fail.
  EXPECT_EQ(console.out(), "CreateSSH private_key: /nonexistent/id_rsa user: root\n");
  EXPECT_NE(log.text().find("open /nonexistent/id_rsa: No such file or directory"), std::string::npos);
}

TEST(CreateSSHTest, UnencryptedKeysInTheStandardFormatsAreAccepted) {
  KeyDir keys;
  // ssh-keygen's own format for three key types, plus PEM and PKCS8 files for RSA and ECDSA.
  const std::string paths[] = {
      keys.Make("ed25519", "ed25519"),       keys.Make("ecdsa", "ecdsa"),
      keys.Make("rsa-openssh", "rsa"),       keys.Make("rsa-pem", "rsa", "PEM"),
      keys.Make("rsa-pkcs8", "rsa", "PKCS8"), keys.Make("ecdsa-pem", "ecdsa", "PEM"),
  };
  for (const std::string& path : paths) {
    olog::ScopedConsoleCapture console;
    auto config = CreateSSH(path, "admin");
    ASSERT_TRUE(config) << path << ": " << config.error().text();
    EXPECT_EQ(config->dial.user, "admin");
    // The dial settings carry a 60-second connect timeout whichever key is given.
    EXPECT_EQ(config->dial.connect_timeout, 60s);
    EXPECT_EQ(console.out(), "CreateSSH private_key: " + path + " user: admin\n");
  }
}

TEST(CreateSSHTest, PassphraseProtectedKeyFailsWithTheParseErrorAndIsNeverShown) {
  KeyDir keys;
  struct Kind {
    std::string type, format;
  };
  for (const Kind& kind : {Kind{"ed25519", ""}, Kind{"rsa", "PEM"}, Kind{"rsa", "PKCS8"}, Kind{"ecdsa", "PEM"}}) {
    const std::string format = kind.type + "/" + kind.format;
    // Each key is written with the passphrase "secret phrase", so its body is encrypted.
    std::string path = keys.Make("enc-" + kind.type + kind.format, kind.type, kind.format, "secret phrase");
    olog::ScopedConsoleCapture console;
    olog::ScopedLogCapture log;
    auto config = CreateSSH(path, "root");
    ASSERT_FALSE(config) << format;
    EXPECT_EQ(config.error().text(), "ssh: this private key is passphrase protected") << format;
    EXPECT_NE(log.text().find("ssh: this private key is passphrase protected"), std::string::npos);
    // Not a line of the key reaches the console or the log.
    std::string key = ReadAll(path);
    // Takes 40 characters just after the first line, which holds the key's BEGIN marker, so the
    // probe is a piece of key material rather than the marker text.
    std::string body_line = key.substr(key.find('\n') + 1, 40);
    EXPECT_EQ(console.out().find(body_line), std::string::npos);
    EXPECT_EQ(log.text().find(body_line), std::string::npos);
  }
}

TEST(CreateSSHTest, SomethingThatIsNoKeyFails) {
  KeyDir keys;
  olog::ScopedConsoleCapture console;
  auto config = CreateSSH(keys.Write("junk", "not a key\n"), "root");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "ssh: no key found");
  // The public half that ssh-keygen writes beside the private key is refused with the same text as
  // junk.
  auto pub = CreateSSH(keys.Make("k", "ed25519") + ".pub", "root");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "ssh: no key found");
}

TEST(CreateSSHTest, KnownHostsFileIsTheRunningUsersOwn) {
  KeyDir keys;
  std::string key = keys.Make("k", "ed25519");
  olog::ScopedConsoleCapture console;
  {
    ScopedEnv home("HOME", "/home/someone");
    auto config = CreateSSH(key, "root");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->dial.known_hosts_file, "/home/someone/.ssh/known_hosts");
  }
  // Both an unset and an empty HOME fall back to the home directory of the effective user from the
  // password database.
  for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", unset_or_empty);
    auto config = CreateSSH(key, "root");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->dial.known_hosts_file, std::string(::getpwuid(::geteuid())->pw_dir) + "/.ssh/known_hosts");
  }
}

TEST(SplitHostPortTest, AddressForms) {
  auto ok = [](std::string_view a, const std::string& host, int port) {
    auto r = ssh::SplitHostPort(a);
    ASSERT_TRUE(r) << a;
    EXPECT_EQ(r->first, host);
    EXPECT_EQ(r->second, port);
  };
  ok("10.0.0.1:22", "10.0.0.1", 22);
  ok("node-1:2222", "node-1", 2222);
  // The brackets around an IPv6 host are stripped from the returned host.
  ok("[fd00::1]:22", "fd00::1", 22);
  auto bad = [](std::string_view a, const std::string& text) {
    auto r = ssh::SplitHostPort(a);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().text(), text);
  };
  bad("10.0.0.1", "address 10.0.0.1: missing port in address");
  // An IPv6 address without brackets has several colons, so where the port starts is ambiguous and
  // the address is refused.
  bad("fd00::1:22", "address fd00::1:22: too many colons in address");
  bad("10.0.0.1:ssh", "address 10.0.0.1:ssh: invalid port");
  // 70000 is above 65535, the largest TCP port, and is refused with the same text as a port that
  // is not a number.
  bad("10.0.0.1:70000", "address 10.0.0.1:70000: invalid port");
}

TEST(ExitReportTest, TextsOfHowARemoteCommandEnded) {
  EXPECT_FALSE(ssh::ExitReport{.status = 0}.failure());
  EXPECT_EQ(ssh::ExitReport{.status = 1}.failure()->text(), "Process exited with status 1");
  // With no status but a signal, the text reports 137, which is 128 plus 9, the number of SIGKILL.
  EXPECT_EQ((ssh::ExitReport{.status = std::nullopt, .signal = "KILL"}.failure()->text()),
            "Process exited with status 137 from signal KILL");
  EXPECT_EQ(ssh::ExitReport{}.failure()->text(), "wait: remote command exited without exit status or exit signal");
}

TEST(RunAttemptTest, ResultInTimeIsReturned) {
  // The outer result must succeed, and the inner optional holds the value because it came within
  // the 5-second deadline.
  auto r = ssh::RunAttempt<int>(5s, [](const ssh::CancelFlag&) { return 42; });
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 42);
}

// Counts the values alive, and whether a copy of the abandoned value (1) died on the caller's thread.
struct Tracked {
  // Shared by the attempt threads and the test, hence atomic; caller is set before any attempt
  // starts.
  static inline std::atomic<int> alive{0};
  static inline std::atomic<bool> died_on_caller{false};
  static inline std::thread::id caller;
  int v;
  explicit Tracked(int x) : v(x) { ++alive; }
  Tracked(Tracked&& o) noexcept : v(o.v) { ++alive; }
  ~Tracked() {
    // Only a Tracked holding 1 that dies on the test's thread sets the flag; the move constructor
    // copies v, so every moved copy of the abandoned value counts.
    if (v == 1 && std::this_thread::get_id() == caller) died_on_caller = true;
    --alive;
  }
};

TEST(RunAttemptTest, AbandonedAttemptIsCancelledAndItsLateResultDiscardedOnItsOwnThread) {
  Tracked::caller = std::this_thread::get_id();
  Tracked::died_on_caller = false;
  // The flags are shared_ptr captured by value, so they stay alive for the abandoned attempt's
  // thread however long it runs.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slow = ssh::RunAttempt<Tracked>(50ms, [=](const ssh::CancelFlag& cancel) {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    saw_cancel->store(cancel.load());
    Tracked t(1);
    finished->store(true);
    return t;
  });
  ASSERT_TRUE(slow);
  // The deadline passed, so the outer result succeeds but holds no value.
  EXPECT_FALSE(slow->has_value());

  // A later attempt gets its own result, untouched by the abandoned one finishing meanwhile.
  auto next = ssh::RunAttempt<Tracked>(5s, [=](const ssh::CancelFlag&) {
    // Releasing the abandoned attempt and waiting for it to finish from inside this one makes the
    // late result arrive while this attempt is still running.
    release->store(true);
    while (!finished->load()) std::this_thread::sleep_for(1ms);
    return Tracked(2);
  });
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->v, 2);
  EXPECT_TRUE(saw_cancel->load());
  // The abandoned value dies on the attempt's thread; only the delivered one is left.
  for (int i = 0; i < 1000 && Tracked::alive.load() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Tracked::alive.load(), 1);
  EXPECT_FALSE(Tracked::died_on_caller.load());
}

TEST(RemoteSeamTest, RemoteExecV2AndCopyFilesToRemoteGoThroughTheSeam) {
  std::vector<std::string> ran;
  // The seam replaces remote exec and copy while the object lives; ran is declared first, so it
  // outlives the hooks that capture it by reference.
  ScopedRemoteSeam seam({
      .exec =
          [&](const SshConfig&, std::string_view address, std::string_view command) {
            ran.push_back(std::string(address) + " " + std::string(command));
            return RemoteOutput{.Stdout = "out\n"};
          },
      .copy =
          [&](const SshConfig&, std::string_view address, const std::vector<ConfFiles>& files) -> Status {
            // Records only the first file's destination name.
            ran.push_back(std::string(address) + " copy " + files.at(0).ToFilename);
            return Fail("copy refused");
          },
  });
  SshConfig config;
  EXPECT_EQ(RemoteExecV2(config, "10.0.0.2:22", "hostname").Stdout, "out\n");
  auto copied = CopyFilesToRemote(config, "10.0.0.3:22", {ConfFiles{.FromFilename = "a", .ToFilename = "b"}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "copy refused");
  EXPECT_EQ(ran, (std::vector<std::string>{"10.0.0.2:22 hostname", "10.0.0.3:22 copy b"}));
}

TEST(RemoteExecTest, UnreachableAddressFormIsAnErrorWithoutOutput) {
  olog::ScopedLogCapture log;
  SshConfig config;
  // The address has no port, so it fails while being parsed, before any connection.
  RemoteOutput r = RemoteExec(config, "10.0.0.1", "true");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "address 10.0.0.1: missing port in address");
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_NE(log.text().find("missing port in address"), std::string::npos);
}

}  // namespace
}  // namespace corvane::exec
