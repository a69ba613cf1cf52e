// The files step of a renewal asked of other masters over SSH, as `certs renew` asks it: real sshd test
// hosts where /usr/bin/corvane is the built binary, each holding a master's PKI made by the test PKI, one
// of them with what a stopped run left behind. Each renews its own files with its own CAs; no key
// crosses the connection or reaches a console or a log.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certs/renew_command.hpp"
#include "certs/renew_files.hpp"
#include "x509/x509.hpp"
#include "kube/kubeconfig.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "harness/fakes/test_pki.hpp"
#include "harness/hosts/node_layers.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/test_hosts.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

using testing::CertKey;
using testing::IssueCert;
using testing::MakeCA;
using testing::Sandbox;
using testing::TestHosts;

constexpr long kDay = 24 * 3600;

// The three authorities are keyed by their path under /etc/kubernetes without extension, so
// WriteMaster can append ".crt" and ".key" and each RenewKind's ca names its issuer with the same
// key; at() throws if a kind names one not here. One Authorities serves all masters, so they share
// their CAs.
struct Authorities {
  std::map<std::string, CertKey> by_name = {{"pki/ca", MakeCA("kubernetes", 3650 * kDay)},
                                            {"pki/front-proxy-ca", MakeCA("front-proxy-ca", 3650 * kDay)},
                                            {"pki/etcd/ca", MakeCA("etcd-ca", 3650 * kDay)}};
};

// The certificate and key sit inline as base64 fields, each ending at a newline; CertOf and the
// key lookup in the test read them back by these field names.
std::string Kubeconfig(const CertKey& client) {
  return "apiVersion: v1\nkind: Config\nusers:\n- name: u\n  user:\n    client-certificate-data: " +
         kube::EncodeBase64(client.cert_pem) + "\n    client-key-data: " + kube::EncodeBase64(client.key_pem) + "\n";
}

// A master as kubeadm leaves it, every certificate ending in ten days. Returns the private keys written.
std::vector<std::string> WriteMaster(const Sandbox& box, const Authorities& a, const std::string& address) {
  // Collects every private key as it appears on disk: PEM for key files, base64 for kubeconfigs.
  // The test later searches for a piece of each in output and logs.
  std::vector<std::string> keys;
  const std::string dir = "/etc/kubernetes/";
  for (const auto& [name, ca] : a.by_name) {
    box.WriteFile(dir + name + ".crt", ca.cert_pem);
    box.WriteFile(dir + name + ".key", ca.key_pem, 0600);
    keys.push_back(ca.key_pem);
  }
  for (const certs::RenewKind& kind : certs::RenewKinds()) {
    // Each kind is issued by its own CA, carries the master's address as an IP SAN, is a server
    // certificate unless it is a kubeconfig, and ends in ten days (864000 seconds).
    const CertKey cert = IssueCert(a.by_name.at(kind.ca), {.common_name = kind.file,
                                                           .ip_sans = {address},
                                                           .server = !kind.kubeconfig,
                                                           .not_after_seconds = 10 * kDay});
    if (kind.kubeconfig) {
      box.WriteFile(dir + kind.file, Kubeconfig(cert), 0600);
      keys.push_back(kube::EncodeBase64(cert.key_pem));
    } else {
      box.WriteFile(dir + kind.file, cert.cert_pem);
      // The key lies beside the certificate: dropping the last four characters turns
      // "pki/apiserver.crt" into "pki/apiserver", then ".key" is added.
      box.WriteFile(dir + kind.file.substr(0, kind.file.size() - 4) + ".key", cert.key_pem, 0600);
      keys.push_back(cert.key_pem);
    }
  }
  return keys;
}

// Every master gets the same node list, so each sees the others as peers.
void WriteHaYaml(const Sandbox& box, const std::vector<std::string>& nodes) {
  std::string text = "clusters:\n- name: lab\n  image: reg.test/kubernetes\n  k8sversion: v1.13.5\n"
                     "  private_key: /root/.ssh/id_ed25519\n  user: root\n  vip: 198.18.0.250\n  nodes:\n";
  for (const std::string& n : nodes) text += "  - " + n + "\n";
  box.WriteFile("/usr/local/share/kubeadm/run/kubeadm/ha.yaml", text);
}

// 25 is the length of "client-certificate-data: "; the value runs to the next newline. Text
// without that field, such as a plain .crt file, comes back unchanged, so one call covers both
// kinds.
std::string CertOf(const std::string& text) {
  const size_t at = text.find("client-certificate-data: ");
  if (at == std::string::npos) return text;
  const size_t from = at + 25;
  return *kube::DecodeBase64(text.substr(from, text.find('\n', from) - from));
}

// Reads both PEMs from memory (-1 takes the length up to the terminating NUL); a parse failure
// gives false. X509_check_private_key returns 1 only when the key matches the certificate's public
// key.
bool KeyFits(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), -1), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), -1), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A line of a key's PEM body, or the start of its base64 form: what would show if it were printed.
std::string PieceOf(const std::string& key) {
  const auto lines = utils::Split(key, "\n");
  return lines.size() > 1 ? lines[1] : key.substr(0, 40);
}

TEST(CertsRenewTest, OtherMastersRenewTheirOwnFilesThroughTheHiddenWord) {
  const Authorities a;
  TestHosts hosts(3);
  std::vector<Sandbox> boxes(3);
  std::vector<std::vector<std::string>> keys(3);
  const std::vector<std::string> nodes = {hosts.address(0), hosts.address(1), hosts.address(2)};
  // Each master gets the shared CAs and its own address in its certificates.
  for (int k = 0; k < 3; ++k) {
    keys[k] = WriteMaster(boxes[k], a, hosts.address(k));
    WriteHaYaml(boxes[k], nodes);
  }
  // Master 1: a staging a stopped run left unfinished (no marker), which must go, not be switched in.
  boxes[1].WriteFile("/etc/kubernetes/certs-renew/new/pki/apiserver.crt", "half written", 0600);
  // Master 2: an older corvane that does not know the word.
  std::map<std::string, std::string> before[3];
  // An empty answer from LayNode is success. The before map is read after laying, from the files
  // the host holds.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(testing::LayNode(hosts, k, boxes[k]), "");
    for (const certs::RenewKind& kind : certs::RenewKinds()) {
      before[k][kind.file] = boxes[k].ReadFile("/etc/kubernetes/" + kind.file);
    }
  }
  // Swapped in only after laying, so master 2 keeps its PKI but answers with usage and status 1.
  boxes[2].Remove("/usr/bin/corvane");
  boxes[2].WriteFile("/usr/bin/corvane", "#!/bin/sh\necho 'Usage: corvane up'\nexit 1\n", 0755);

  exec::SshConfig ssh;
  {
    olog::ScopedConsoleCapture quiet;
    auto made = exec::CreateSSH(hosts.client_key(), "root");
    ASSERT_TRUE(made) << made.error().text();
    ssh = *made;
  }
  // Taken before any renewal; each new expiry must reach start plus kRenewedValidity, less a
  // minute of slack.
  const auto start = std::chrono::system_clock::now();
  std::string console;
  // Only masters 0 and 1 renew here. Stdout and stderr of both runs are joined, so the key checks
  // cover both streams.
  for (int k = 0; k < 2; ++k) {
    olog::ScopedConsoleCapture out;
    Status st = certs::RunRemoteNodeStep(ssh, hosts.address(k), "files");
    console += out.out() + out.err();
    ASSERT_TRUE(st) << st.error().text() << "\n" << out.out();
  }
  // Only master 1 had a staging left behind, so only it reports the removal.
  EXPECT_TRUE(Contains(console, "[INFO] " + hosts.address(1) + ": removed an unfinished staging\n")) << console;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(hosts.address(k));
    EXPECT_TRUE(Contains(console, "[INFO] " + hosts.address(k) + ": staged 10 renewed files: pki/apiserver.crt "))
        << console;
    EXPECT_TRUE(Contains(console, "[INFO] " + hosts.address(k) + ": switched to the renewed files\n")) << console;
    EXPECT_EQ(boxes[k].ReadFile("/etc/kubernetes/certs-renew/stage"), "switched\n");
    for (const certs::RenewKind& kind : certs::RenewKinds()) {
      SCOPED_TRACE(kind.file);
      const std::string now = boxes[k].ReadFile("/etc/kubernetes/" + kind.file);
      const std::string cert = CertOf(now);
      auto facts = certs::ReadCertificate(cert);
      ASSERT_TRUE(facts);
      EXPECT_GE(facts->not_after, start + certs::kRenewedValidity - std::chrono::minutes(1));
      EXPECT_TRUE(certs::ChainsTo(cert, a.by_name.at(kind.ca).cert_pem));
      // For a kubeconfig, the key is the base64 after "client-key-data: " (17 characters), trimmed
      // to its line and decoded; otherwise it is the .key file beside the certificate.
      const std::string key = kind.kubeconfig
                                  ? *kube::DecodeBase64(utils::TrimSpace(utils::Split(
                                        now.substr(now.find("client-key-data: ") + 17), "\n")[0]))
                                  : boxes[k].ReadFile("/etc/kubernetes/" + kind.file.substr(0, kind.file.size() - 4) +
                                                      ".key");
      EXPECT_TRUE(KeyFits(cert, key)) << "the renewed certificate is not for the master's own key";
      // The certificate must differ from the one written before, not just be valid.
      EXPECT_NE(CertOf(before[k].at(kind.file)), cert);
    }
    // Every key from WriteMaster, the CA keys included, is checked against both the console and
    // the master's /var/log/corvane.
    for (const std::string& key : keys[k]) {
      EXPECT_FALSE(Contains(console, PieceOf(key))) << "key material shown";
      EXPECT_FALSE(Contains(boxes[k].ReadFile("/var/log/corvane"), PieceOf(key))) << "key material logged";
    }
  }
  EXPECT_FALSE(Contains(console, "PRIVATE KEY"));

  // An older master fails with what it was asked, and nothing of its files changes.
  olog::ScopedConsoleCapture out;
  // Master 2's fake binary exits 1, so the step fails. Its error must name the command, the host
  // and the exit status.
  Status st = certs::RunRemoteNodeStep(ssh, hosts.address(2), "files");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Contains(st.error().text(), "/usr/bin/corvane certs --node-renew=files on " + hosts.address(2) +
                                              ": Process exited with status 1"))
      << st.error().text();
  // Every renewable file on master 2 must match what it held before the attempt.
  for (const certs::RenewKind& kind : certs::RenewKinds()) {
    EXPECT_EQ(boxes[2].ReadFile("/etc/kubernetes/" + kind.file), before[2].at(kind.file));
  }
}

}  // namespace
}  // namespace corvane
