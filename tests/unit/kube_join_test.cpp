/*
 * Tests how bootstrap tokens are read from kube-system secrets and turned into kubeadm join
 * commands. The fixture writes the default admin kubeconfig, pointing at the API double with a
 * two-CA trust bundle, and builds the client with NewKubeCli(). It also replaces the clock so that
 * "now" is fixed and sleeps are recorded instead of taken. The tests add token secrets shaped like
 * kubeadm's and check which tokens are chosen, the exact join text with one CA pin per
 * certificate, and the retry count and waits when no token qualifies. They also check that token
 * secrets never reach logs or error texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "kube/kube_api.hpp"
#include "console/known_secrets.hpp"
#include "console/log.hpp"
#include "harness/fakes/command.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "util/clock.hpp"
#include "util/strings.hpp"

namespace corvane::kube {
namespace {

using testing::KubeApiDouble;
using Clock = std::chrono::system_clock;

// The pin computed by the openssl program, independently of our code.
std::string OpensslPin(const std::string& cert_pem) {
  // mkstemp makes a unique file; it is closed at once and then filled with the PEM through
  // ofstream.
  char path[] = "/tmp/kube-pin-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << cert_pem;
  // The pin is the SHA-256 of the certificate's public key in DER form, the form kubeadm's
  // discovery hash uses. The path is passed as "$1" so it needs no quoting inside the command
  // text.
  const std::string pipeline =
      "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | sha256sum | cut -d' ' -f1";
  std::string out = testing::RunToCompletion({"sh", "-c", pipeline, "sh", path}).out;
  std::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "sha256:" + out;
}

class BootstrapTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::PrivateEtcKubernetes(); }

  void SetUp() override {
    testing::PrivateEtcKubernetes();
    // The administrator kubeconfig trusts two CAs: the cluster's and a second one (a CA rotation).
    std::ofstream("/etc/kubernetes/admin.conf")
        << double_.Kubeconfig(double_.admin(), double_.ca().cert_pem + second_ca_.cert_pem);
    // NewKubeCli() without a path is expected to read the admin.conf just written. That bundle
    // holds the cluster CA and then second_ca_, an order the pins in the join test follow.
    auto api = NewKubeCli();
    ASSERT_TRUE(api) << api.error().text();
    api_ = *api;
  }

  // A token secret as kubeadm writes it.
  void AddToken(const std::string& id, const std::string& secret, const std::string& description,
                const std::string& expiration, std::vector<std::string> usages) {
    // An empty description or expiration leaves its key out, as for a token without one; each
    // usage becomes a usage-bootstrap-<name> key set to "true".
    std::map<std::string, std::string> data{{"token-id", id}, {"token-secret", secret}};
    if (!description.empty()) data["description"] = description;
    if (!expiration.empty()) data["expiration"] = expiration;
    for (const std::string& u : usages) data["usage-bootstrap-" + u] = "true";
    double_.AddSecret("kube-system", "bootstrap-token-" + id, "bootstrap.kubernetes.io/token", data);
  }

  KubeApiDouble double_;
  testing::CertKey second_ca_ = testing::MakeCA("second");
  KubeAPI api_;
  // "Now" is 2026-12-15 12:00:00 UTC; nothing sleeps for real.
  std::vector<std::chrono::milliseconds> slept_;
  // Each requested sleep is appended to slept_ instead of being taken, and the clock's now never
  // moves.
  utils::ScopedClock clock_{[this](std::chrono::milliseconds d) { slept_.push_back(d); },
                            [] { return Clock::time_point(std::chrono::seconds(1797336000)); }};
};

// Against the fixed now, aaaaaa expired an hour before and eeeeee (12:30+01:00) half an hour
// before, so both drop. dddddd (14:00+01:00) lies an hour ahead, ffffff has no expiry, and cccccc
// lacks signing. bbbbbb is kept although its expiry has passed, so its description is what keeps
// it.
TEST_F(BootstrapTokenTest, TokensAreFilteredByDescriptionExpiryAndUsages) {
  AddToken("aaaaaa", "aaaaaaaaaaaaaaaa", "", "2026-12-15T11:00:00Z", {"authentication", "signing"});  // expired
  AddToken("bbbbbb", "bbbbbbbbbbbbbbbb", "tarsel kubeadm bootstrap token", "2026-01-01T00:00:00Z",
           {"authentication", "signing"});                                                               // ours
  AddToken("cccccc", "cccccccccccccccc", "", "", {"authentication"});                                     // one usage
  AddToken("dddddd", "dddddddddddddddd", "", "2026-12-15T14:00:00+01:00", {"signing", "authentication"});  // valid
  AddToken("eeeeee", "eeeeeeeeeeeeeeee", "", "2026-12-15T12:30:00+01:00", {"authentication", "signing"});  // expired
  AddToken("ffffff", "ffffffffffffffff", "", "", {"authentication", "signing"});  // never expires
  // A token secret with only a token-id cannot be read: it is skipped with a warning and the
  // listing still succeeds. The Opaque secret is not of the token type named in the field
  // selector.
  double_.AddSecret("kube-system", "bootstrap-token-broken", "bootstrap.kubernetes.io/token", {{"token-id", "zzzzzz"}});
  double_.AddSecret("kube-system", "other", "Opaque", {{"token-id", "oooooo"}});

  ::setenv("DEBUG", "1", 1);
  olog::ScopedLogCapture log;
  auto tokens = api_.getBootstrapTokens({"authentication", "signing"});
  ::unsetenv("DEBUG");
  ASSERT_TRUE(tokens) << tokens.error().text();
  std::vector<std::string> ids;
  for (const BootstrapToken& t : *tokens) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"bbbbbb", "dddddd", "ffffff"}));

  auto auth_only = api_.getBootstrapTokens({"authentication"});
  ASSERT_TRUE(auth_only);
  // With only authentication required, cccccc joins bbbbbb, dddddd and ffffff, which makes four.
  EXPECT_EQ(auth_only->size(), 4u);

  EXPECT_TRUE(utils::SliceContainsString(double_.Requests(),
                                         "GET /api/v1/namespaces/kube-system/secrets?fieldSelector=type=bootstrap.kubernetes.io/token"));
  EXPECT_NE(log.text().find("[ WARNING ] Failed to get bootstrap token from secret, continuing. Error: "),
            std::string::npos);
  // The expiry 14:00+01:00 is logged converted to 13:00 UTC.
  EXPECT_NE(log.text().find("Bootstrap token. Token: dddddd. Usages: [authentication signing]. Expires Time: "
                            "2026-12-15 13:00:00 +0000 UTC. Time now: 2026-12-15 12:00:00 +0000 UTC"),
            std::string::npos)
      << log.text();
  // The secret halves of the tokens must not appear even in debug output.
  for (const char* secret : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "dddddddddddddddd", "ffffffffffffffff"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << "a token secret reached the log";
  }
}

// The token read for a join command is known to the process from then on: a log line that holds the
// command (a failed join, say) shows only its ID.
TEST_F(BootstrapTokenTest, JoinCommandsCarryTheTokenAndEveryCAPin) {
  olog::ScopedKnownSecrets known;
  AddToken("cccccc", "cccccccccccccccc", "", "", {"authentication"});
  AddToken("abcdef", "0123456789abcdef", "", "", {"authentication", "signing"});
  AddToken("zyxwvu", "zyxwvutsrqponmlk", "", "", {"authentication", "signing"});
  // The host part of the server URL, which the join command carries without its scheme.
  const std::string host = double_.server().substr(std::string("https://").size());
  // Two usable tokens exist and abcdef is the one expected; cccccc lacks signing. One
  // --discovery-token-ca-cert-hash follows for each CA in admin.conf's bundle, in bundle order,
  // and each is checked against openssl's own computation.
  const std::string want = "kubeadm join " + host + " --token abcdef.0123456789abcdef" +
                           " --discovery-token-ca-cert-hash " + OpensslPin(double_.ca().cert_pem) +
                           " --discovery-token-ca-cert-hash " + OpensslPin(second_ca_.cert_pem);

  auto worker = api_.GetKubeadmWorkerJoinCmd(1);
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_EQ(*worker, want);

  olog::ScopedLogCapture log;
  auto master = api_.GetKubeadmMasterJoinCmd();
  ASSERT_TRUE(master) << master.error().text();
  EXPECT_EQ(*master, want + " --experimental-control-plane --ignore-preflight-errors=all");
  // Only the token ID survives in the log, because reading the token made its full value a known
  // secret; the ScopedKnownSecrets above holds it until the test ends.
  olog::Log("Failed to run " + *master);
  EXPECT_NE(log.text().find("Failed to run kubeadm join " + host + " --token abcdef --discovery"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Creating master join cmd"), std::string::npos);
  EXPECT_NE(log.text().find("Master join cmd generated successfully."), std::string::npos);
  EXPECT_EQ(log.text().find("0123456789abcdef"), std::string::npos) << "the token must not be logged";
  // A usable token was found on the first try, so nothing slept.
  EXPECT_TRUE(slept_.empty());
}

TEST_F(BootstrapTokenTest, WithoutAUsableTokenTheJoinCommandIsRetriedThenFails) {
  AddToken("cccccc", "cccccccccccccccc", "", "", {"authentication"});
  olog::ScopedLogCapture log;
  auto master = api_.GetKubeadmMasterJoinCmd();
  ASSERT_FALSE(master);
  const std::string none =
      "No bootstrap tokens exist in cluster. Create a boostrap token with 'kubeadm token create' then retry";
  // Six attempts mean five ten-second waits between them and none after the last; the final error
  // is wrapped with the attempt count.
  EXPECT_EQ(master.error().text(), "[ERROR] Failed after 6 attempts, last error: " + none);
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>(5, std::chrono::seconds(10)));
  EXPECT_NE(log.text().find("Failed to generate the master join cmd. Err: [ERROR] Failed after 6 attempts"),
            std::string::npos);
}

// Empty text, and a PEM block whose body is not base64, both give an error rather than an empty
// list of pins.
TEST(CACertPins, RejectsTextWithoutCertificates) {
  EXPECT_FALSE(CACertPins(""));
  EXPECT_FALSE(CACertPins("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
}

TEST(BootstrapTokenFromSecret, RejectsMalformedSecrets) {
  // Builds a secret the way the API returns it: the name under metadata and every data value
  // base64-encoded.
  auto secret = [](const std::string& name, const std::map<std::string, std::string>& data) {
    nlohmann::json d = nlohmann::json::object();
    for (const auto& [k, v] : data) d[k] = EncodeBase64(v);
    return nlohmann::json{{"metadata", {{"name", name}}}, {"data", d}};
  };
  // Cases: no token-id; a name whose suffix is not the token-id; no token-secret; a secret of the
  // wrong form, where the error quotes the pattern; and an expiration that is not a time.
  struct Case {
    nlohmann::json secret;
    const char* error_part;
  } cases[] = {
      {secret("bootstrap-token-abcdef", {{"token-secret", "0123456789abcdef"}}), "no token-id"},
      {secret("bootstrap-token-other0", {{"token-id", "abcdef"}, {"token-secret", "0123456789abcdef"}}), "not of the form"},
      {secret("bootstrap-token-abcdef", {{"token-id", "abcdef"}}), "no token-secret"},
      {secret("bootstrap-token-abcdef", {{"token-id", "abcdef"}, {"token-secret", "SHORT"}}), "[a-z0-9]{6}"},
      {secret("bootstrap-token-abcdef",
              {{"token-id", "abcdef"}, {"token-secret", "0123456789abcdef"}, {"expiration", "tomorrow"}}),
       "can't parse expiration"},
  };
  for (const Case& c : cases) {
    auto t = BootstrapTokenFromSecret(c.secret);
    ASSERT_FALSE(t) << c.secret.dump();
    EXPECT_NE(t.error().text().find(c.error_part), std::string::npos) << t.error().text();
    // No error text may hold the secret's value, even when the secret itself is what is wrong.
    EXPECT_EQ(t.error().text().find("0123456789abcdef"), std::string::npos) << "errors must not carry the secret";
  }
  auto ok = BootstrapTokenFromSecret(secret("bootstrap-token-abcdef", {{"token-id", "abcdef"},
                                                                       {"token-secret", "0123456789abcdef"},
                                                                       {"usage-bootstrap-signing", "true"},
                                                                       {"usage-bootstrap-authentication", "true"},
                                                                       {"usage-bootstrap-extra", "false"},
                                                                       {"auth-extra-groups", "a, b"}}));
  ASSERT_TRUE(ok);
  // Only usages set to "true" count, so extra, set to "false", is dropped.
  EXPECT_EQ(ok->Usages, (std::vector<std::string>{"authentication", "signing"}));
  // Groups are split at commas, and the space after "a," is removed.
  EXPECT_EQ(ok->Groups, (std::vector<std::string>{"a", "b"}));
  // Without an expiration key Expires stays empty, as for ffffff in the filtering test, which
  // never expires.
  EXPECT_FALSE(ok->Expires.has_value());
}

}  // namespace
}  // namespace corvane::kube
