// The certificate reader on files made by the test PKI with chosen lifetimes: what each file gives, the
// CA each path is judged against, and how the lifetimes come out in the report.
#include "certs/node_certs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "certs/node_report.hpp"
#include "certs/report.hpp"
#include "kube/kubeconfig.hpp"
#include "harness/fakes/scratch_dir.hpp"
#include "harness/fakes/test_pki.hpp"

namespace corvane::certs {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::CertKey;
using testing::IssueCert;
using testing::MakeCA;
using testing::ScratchDir;

// Seconds in one day. Lifetimes below are multiples of it, and a negative multiple gives a
// certificate that has already expired: -2 * kDay is -172800 seconds from issue.
constexpr long kDay = 24 * 3600;

// Builds a kubeconfig with empty clusters and contexts and one users entry per pair. The pair's
// second text is pasted as the user's body as it stands, so it must already be indented under
// "user:" and end in a newline, as Embedded's output does.
std::string Kubeconfig(const std::vector<std::pair<std::string, std::string>>& users_cert_data,
                       const std::string& key_pem) {
  std::string text = "apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers:\n";
  // Each pair becomes "- name: <name>", then "  user:", then its body.
  for (const auto& [name, user] : users_cert_data) {
    text += "- name: " + name + "\n  user:\n" + user;
  }
  // Appended after the loop, so the one client-key-data line lands in the last user only. An empty
  // key_pem adds no key line at all.
  if (!key_pem.empty()) text += "    client-key-data: " + kube::EncodeBase64(key_pem) + "\n";
  return text;
}

// One user body line with the PEM base64-encoded and indented four spaces, so it sits under
// "user:" in the text Kubeconfig builds.
std::string Embedded(const std::string& cert_pem) {
  return "    client-certificate-data: " + kube::EncodeBase64(cert_pem) + "\n";
}

// Every text of a NodeCert, to look for key material in.
std::string AllText(const NodeCert& c) { return c.path + c.subject + c.issuer + c.ca + c.reason; }

// Each test gets a fresh scratch directory and a CA named "kubernetes". SetUp writes the CA as
// ca.crt, and ca_path is the path every read in the tests is judged against.
class NodeCertsTest : public ::testing::Test {
 protected:
  // ASSERT ends the test when ca.crt cannot be written, because every chaining check depends on
  // that file.
  void SetUp() override {
    ASSERT_TRUE(dir.Write("ca.crt", ca.cert_pem));
    ca_path = dir.path() + "/ca.crt";
  }
  // Writes content under name in the scratch directory and returns the full path. It uses EXPECT,
  // because gtest's ASSERT macros can only be used in functions that return void.
  std::string Put(const std::string& name, const std::string& content) {
    EXPECT_TRUE(dir.Write(name, content));
    return dir.path() + "/" + name;
  }

  ScratchDir dir;
  // Member initializers run before SetUp, so the CA already exists when SetUp writes it.
  CertKey ca = MakeCA("kubernetes");
  std::string ca_path;
};

// Each row is written to a file and read with ReadCertFile against ca_path. The row is then
// checked field by field, and its status is checked through BuildRows with a 30-day window.
TEST_F(NodeCertsTest, CertificateFilesWithChosenLifetimes) {
  // A second CA that is never written to disk, so nothing it issues can chain to ca_path.
  const CertKey stranger = MakeCA("somebody-else");
  // Against the 30-day window: 90 days gives Ok, 10 days falls inside the window and gives
  // Expiring, and -2 days gives Expired.
  const CertKey fine = IssueCert(ca, {.common_name = "kube-apiserver", .server = true, .not_after_seconds = 90 * kDay});
  const CertKey soon = IssueCert(ca, {.common_name = "front", .not_after_seconds = 10 * kDay});
  const CertKey gone = IssueCert(ca, {.common_name = "old", .not_after_seconds = -2 * kDay});
  const CertKey foreign = IssueCert(stranger, {.common_name = "intruder", .not_after_seconds = 90 * kDay});
  // Issued without not_after_seconds. The table expects both this certificate and the CA to last
  // about one day (kDay).
  const CertKey kubelet = IssueCert(ca, {.common_name = "system:node:w1", .organizations = {"system:nodes"}});

  struct Case {
    std::string name;
    std::string content;
    // False means not_after is empty. Only path, ca, chaining, reason and status are then checked.
    bool readable;
    long lifetime;  // seconds from now to not_after, when readable
    // The expected chains_to_ca.
    bool chains;
    std::string subject;
    std::string reason_starts;  // "" for none
    CertStatus status;          // in a 30-day window
  };
  // PEM armour around a body that is not a certificate. It passes the PEM search that garbage text
  // fails and is rejected later, with a different reason.
  const std::string corrupt_pem = "-----BEGIN CERTIFICATE-----\nTUlJQm5vdGFjZXJ0\n-----END CERTIFICATE-----\n";
  // The foreign row's reason includes ca_path, which SetUp has already filled in. The corrupt row
  // gives only a prefix, because the rest of its reason comes from the parser.
  const Case cases[] = {
      {"fine.crt", fine.cert_pem, true, 90 * kDay, true, "CN=kube-apiserver", "", CertStatus::Ok},
      {"soon.crt", soon.cert_pem, true, 10 * kDay, true, "CN=front", "", CertStatus::Expiring},
      // Expired and still signed by the CA: expiry and chaining are told apart.
      {"gone.crt", gone.cert_pem, true, -2 * kDay, true, "CN=old", "", CertStatus::Expired},
      {"foreign.crt", foreign.cert_pem, true, 90 * kDay, false, "CN=intruder",
       "does not chain to " + ca_path + ": unable to get local issuer certificate", CertStatus::Ok},
      // The CA against itself.
      {"ca-copy.crt", ca.cert_pem, true, kDay, true, "CN=kubernetes", "", CertStatus::Expiring},
      // The kubelet's rotated file: certificate and key in one.
      {"kubelet-client-current.pem", kubelet.cert_pem + kubelet.key_pem, true, kDay, true,
       "CN=system:node:w1,O=system:nodes", "", CertStatus::Expiring},
      {"garbage.crt", "this is not a certificate\n", false, 0, false, "", "no PEM certificate in the text",
       CertStatus::Unreadable},
      {"corrupt.crt", corrupt_pem, false, 0, false, "", "not a valid X.509 certificate: ", CertStatus::Unreadable},
      {"empty.crt", "", false, 0, false, "", "no PEM certificate in the text", CertStatus::Unreadable},
  };
  // Taken once, after every certificate was issued. The 120-second tolerance below absorbs the
  // time between issuing and this line.
  const auto now = system_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(c.name, c.content);
    // ReadCertFile returns a NodeCert even for an unreadable file. Path and ca are echoed back in
    // every case.
    const NodeCert got = ReadCertFile(path, ca_path);
    EXPECT_EQ(got.path, path);
    EXPECT_EQ(got.ca, ca_path);
    // An ASSERT failure here leaves the whole test function, so the remaining rows are not run.
    // The reason is printed.
    ASSERT_EQ(got.not_after.has_value(), c.readable) << got.reason;
    if (c.readable) {
      // Seconds from now to not_after. For soon.crt this is about 864000, and it must be within
      // 120 of that.
      const auto off = std::chrono::duration_cast<seconds>(*got.not_after - now).count();
      EXPECT_NEAR(static_cast<double>(off), static_cast<double>(c.lifetime), 120.0);
      EXPECT_EQ(got.subject, c.subject);
      // Only foreign.crt was issued by the other CA. Every other readable row, the CA itself
      // included, names CN=kubernetes as issuer.
      EXPECT_EQ(got.issuer, c.name == "foreign.crt" ? "CN=somebody-else" : "CN=kubernetes");
    }
    EXPECT_EQ(got.chains_to_ca, c.chains);
    // An empty expectation demands an empty reason. Otherwise only the start is compared, because
    // the corrupt row's reason ends in parser text.
    if (c.reason_starts.empty()) {
      EXPECT_EQ(got.reason, "");
    } else {
      EXPECT_EQ(got.reason.substr(0, c.reason_starts.size()), c.reason_starts) << got.reason;
    }
    // The kubelet row holds a private key, and no text field may echo it.
    EXPECT_EQ(AllText(got).find("PRIVATE KEY"), std::string::npos);
    // One node, "n1", with just this certificate, the same now and a 30-day window. Exactly one
    // row comes back. foreign.crt still gives Ok, so the status shown follows lifetime and not
    // chaining, and unreadable files give Unreadable.
    const auto rows = BuildRows({{"n1", std::vector<NodeCert>{got}}}, now, 30);
    ASSERT_EQ(rows.size(), 1u);
    // Compared as texts, so a mismatch prints status names.
    EXPECT_EQ(StatusText(rows[0].status), StatusText(c.status));
  }
}

// A CA path that does not exist still leaves the certificate parsed, with not_after set. Only
// chaining fails, and the reason names the CA path and the failed open.
TEST_F(NodeCertsTest, MissingCaLeavesTheCertificateReadableButNotChained) {
  const CertKey fine = IssueCert(ca, {.common_name = "kube-apiserver"});
  const std::string path = Put("apiserver.crt", fine.cert_pem);
  const NodeCert got = ReadCertFile(path, dir.path() + "/no-such-ca.crt");
  ASSERT_TRUE(got.not_after.has_value());
  EXPECT_FALSE(got.chains_to_ca);
  // rfind with start position 0 can only match at the front, so it returns 0 exactly when the
  // reason begins with the prefix.
  EXPECT_EQ(got.reason.rfind("CA " + dir.path() + "/no-such-ca.crt: open ", 0), 0u) << got.reason;
}

// ReadKubeconfigCerts gives one NodeCert per user with embedded data. A lone entry takes the
// file's own path, and several entries get "#<user>" appended. A user that only names a
// certificate file gives no entry at all.
TEST_F(NodeCertsTest, KubeconfigEmbeddedClientCertificates) {
  // Signed by the fixture CA with a five-day lifetime. Its key goes into admin.conf and is then
  // searched for in everything produced.
  const CertKey admin = IssueCert(ca, {.common_name = "kubernetes-admin", .organizations = {"system:masters"},
                                       .not_after_seconds = 5 * kDay});
  // Signed by a CA made on the spot, so its entry cannot chain to ca_path.
  const CertKey other = IssueCert(MakeCA("elsewhere"), {.common_name = "someone"});
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> paths;     // relative to the file: "" for the file itself, "#u" suffixes
    std::vector<std::string> subjects;  // "" for unreadable
    // The expected chains_to_ca of each entry.
    std::vector<bool> chains;
    std::string reason_starts;          // of the first entry
  };
  // bad64.conf, notpem.conf and broken.conf each still give a single entry on the file's own path,
  // with no subject and a reason. broken.conf is not even valid YAML.
  const Case cases[] = {
      {"admin.conf", Kubeconfig({{"kubernetes-admin", Embedded(admin.cert_pem)}}, admin.key_pem), {""},
       {"CN=kubernetes-admin,O=system:masters"}, {true}, ""},
      {"two.conf",
       Kubeconfig({{"a", Embedded(admin.cert_pem)}, {"b", Embedded(other.cert_pem)}}, ""), {"#a", "#b"},
       {"CN=kubernetes-admin,O=system:masters", "CN=someone"}, {true, false}, ""},
      // A user that names its certificate file (the kubelet after rotation) has nothing embedded.
      {"kubelet.conf",
       Kubeconfig({{"default-auth", "    client-certificate: /var/lib/kubelet/pki/kubelet-client-current.pem\n"}},
                  ""),
       {}, {}, {}, ""},
      {"bad64.conf", Kubeconfig({{"u", "    client-certificate-data: '%%%'\n"}}, ""), {""}, {""}, {false},
       "client-certificate-data is not base64: "},
      {"notpem.conf", Kubeconfig({{"u", "    client-certificate-data: " + kube::EncodeBase64("hello") + "\n"}}, ""),
       {""}, {""}, {false}, "no PEM certificate in the text"},
      {"broken.conf", "users: [\n", {""}, {""}, {false}, "not a kubeconfig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(c.name, c.text);
    const std::vector<NodeCert> got = ReadKubeconfigCerts(path, ca_path);
    // ASSERT on the count first, so indexing the expectation vectors below stays in range.
    ASSERT_EQ(got.size(), c.paths.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, path + c.paths[i]);
      EXPECT_EQ(got[i].subject, c.subjects[i]);
      // not_after is present exactly when a subject is expected, that is, when the embedded
      // certificate was readable.
      EXPECT_EQ(got[i].not_after.has_value(), !c.subjects[i].empty());
      EXPECT_EQ(got[i].chains_to_ca, c.chains[i]);
      EXPECT_EQ(AllText(got[i]).find("PRIVATE KEY"), std::string::npos);
    }
    // Only the first entry's reason is checked, and only for rows that give a prefix.
    if (!got.empty() && !c.reason_starts.empty()) {
      EXPECT_EQ(got[0].reason.rfind(c.reason_starts, 0), 0u) << got[0].reason;
    }
    // What a node sends holds nothing of the key either.
    const std::string line = NodeReportLine(got);
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
    // The "PRIVATE KEY" search cannot see the key once it is base64-encoded. This check looks for
    // the first 40 characters of the encoded key instead.
    EXPECT_EQ(line.find(kube::EncodeBase64(admin.key_pem).substr(0, 40)), std::string::npos);
  }
}

// CAFor maps each file to its CA. Etcd files and apiserver-etcd-client go to the etcd CA, and
// front-proxy files go to the front-proxy CA. The rest, the kubelet's rotated file included, go to
// pki/ca.crt, and each CA maps to itself.
TEST(CAForTest, EachCertificateIsJudgedAgainstItsOwnAuthority) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/kubernetes/pki/apiserver.crt", "/etc/kubernetes/pki/ca.crt"},
      {"/etc/kubernetes/pki/apiserver-kubelet-client.crt", "/etc/kubernetes/pki/ca.crt"},
      {"/etc/kubernetes/pki/ca.crt", "/etc/kubernetes/pki/ca.crt"},
      {"/etc/kubernetes/pki/apiserver-etcd-client.crt", "/etc/kubernetes/pki/etcd/ca.crt"},
      {"/etc/kubernetes/pki/etcd/server.crt", "/etc/kubernetes/pki/etcd/ca.crt"},
      {"/etc/kubernetes/pki/etcd/ca.crt", "/etc/kubernetes/pki/etcd/ca.crt"},
      {"/etc/kubernetes/pki/front-proxy-client.crt", "/etc/kubernetes/pki/front-proxy-ca.crt"},
      {"/etc/kubernetes/pki/front-proxy-ca.crt", "/etc/kubernetes/pki/front-proxy-ca.crt"},
      {"/var/lib/kubelet/pki/kubelet-client-current.pem", "/etc/kubernetes/pki/ca.crt"},
  };
  // On failure the path is printed with the wrong answer.
  for (const auto& [path, ca] : cases) EXPECT_EQ(CAFor(path), ca) << path;
}

}  // namespace
}  // namespace corvane::certs
