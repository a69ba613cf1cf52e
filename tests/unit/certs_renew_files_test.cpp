// One master's renewal on a scratch copy of kubeadm's directory: what is renewed and with which CA, what
// is left exactly as it was, and a run killed after each step on disk, which the next run completes
// without a master ever keeping some old files and some new ones.
#include "certs/renew_files.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs/node_certs.hpp"
#include "x509/x509.hpp"
#include "kube/kubeconfig.hpp"
#include "harness/fakes/file_checks.hpp"
#include "harness/fakes/scratch_dir.hpp"
#include "harness/fakes/test_pki.hpp"

namespace corvane::certs {
namespace {

using testing::CertKey;
using testing::IssueCert;
using testing::MakeCA;
using testing::ModeOf;
using testing::ScratchDir;
using testing::Slurp;

// One fixed time for the whole binary. Staging is given it, and the "new" test and the expected
// not_after are measured from it.
const auto kNow = std::chrono::system_clock::now();

// One user, "u", with certificate and key data base64-encoded on lines of their own. CertOf and
// the key parsing in the tests rely on this layout.
std::string Kubeconfig(const CertKey& client) {
  return "apiVersion: v1\nclusters:\n- cluster:\n    server: https://198.18.0.100:6443\n  name: kubernetes\n"
         "kind: Config\nusers:\n- name: u\n  user:\n    client-certificate-data: " +
         kube::EncodeBase64(client.cert_pem) + "\n    client-key-data: " + kube::EncodeBase64(client.key_pem) + "\n";
}

// A master's kubeadm directory as kubeadm leaves it, every certificate ending in ten days.
class Master {
 public:
  // Three CAs with keys, an sa key, and every RenewKind issued by its CA with a ten-day lifetime.
  // Kubeconfig kinds are written at 0600. Other kinds get a .crt at 0644 and a .key at 0600.
  Master() {
    layout_ = {.kube_dir = dir_.path() + "/kubernetes/", .manifests_dir = dir_.path() + "/kubernetes/manifests/"};
    const std::map<std::string, CertKey> cas = {
        {"pki/ca", MakeCA("kubernetes")}, {"pki/front-proxy-ca", MakeCA("front-proxy-ca")},
        {"pki/etcd/ca", MakeCA("etcd-ca")}};
    for (const auto& [name, ca] : cas) {
      Put(name + ".crt", ca.cert_pem, 0644);
      Put(name + ".key", ca.key_pem, 0600);
    }
    Put("pki/sa.key", MakeCA("sa").key_pem, 0600);
    // kind.ca names a key of cas such as "pki/ca". at() throws for a CA not made here.
    for (const RenewKind& kind : RenewKinds()) {
      const CertKey cert = IssueCert(cas.at(kind.ca), {.common_name = kind.file,
                                                       .ip_sans = {"198.18.0.10"},
                                                       .server = !kind.kubeconfig,
                                                       .not_after_seconds = 10 * 24 * 3600});
      if (kind.kubeconfig) {
        Put(kind.file, Kubeconfig(cert), 0600);
      } else {
        Put(kind.file, cert.cert_pem, 0644);
        // The key file's name drops the last four characters of the certificate's name, so these
        // files must end in ".crt".
        Put(kind.file.substr(0, kind.file.size() - 4) + ".key", cert.key_pem, 0600);
      }
    }
    // kubelet.conf is not a RenewKind, so it must come through every run byte for byte.
    Put("kubelet.conf", Kubeconfig(IssueCert(cas.at("pki/ca"), {.common_name = "system:node:master-1"})), 0600);
    Put("manifests/etcd.yaml", "kind: Pod\n", 0644);
    Put("manifests/kube-apiserver.yaml", "kind: Pod\n", 0644);
  }

  const RenewLayout& layout() const { return layout_; }
  std::string Path(const std::string& rel) const { return layout_.kube_dir + rel; }
  // Every file of the directory outside the work directory, with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    // Walks the whole directory tree. Each file is keyed by its path relative to kube_dir.
    for (const auto& e : std::filesystem::recursive_directory_iterator(layout_.kube_dir)) {
      const std::string rel = e.path().string().substr(layout_.kube_dir.size());
      // Anything under certs-renew/ is skipped, so only files in use are compared.
      if (e.is_regular_file() && rel.rfind("certs-renew/", 0) != 0) out[rel] = Slurp(e.path().string());
    }
    return out;
  }

 private:
  // An ASSERT failure here returns from Put only, not from the constructor that called it.
  void Put(const std::string& rel, const std::string& content, mode_t mode) {
    ASSERT_TRUE(dir_.Write("kubernetes/" + rel, content));
    ASSERT_EQ(::chmod(Path(rel).c_str(), mode), 0);
  }
  ScratchDir dir_;
  RenewLayout layout_;
};

// The first certificate of a file, or the one embedded in a kubeconfig.
std::string CertOf(const std::string& path) {
  // A file with no client-certificate-data is returned whole, as PEM text. Otherwise the value on
  // that line is decoded.
  const std::string text = Slurp(path);
  const size_t at = text.find("client-certificate-data: ");
  if (at == std::string::npos) return text;
  // 25 is the length of "client-certificate-data: ".
  const size_t from = at + 25;
  return *kube::DecodeBase64(text.substr(from, text.find('\n', from) - from));
}

// Parses both PEM texts into OpenSSL objects that unique_ptr frees. A length of -1 makes the BIO
// read up to the NUL. The result is false when either text fails to parse or the key does not
// match the certificate's public key.
bool KeyFits(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), -1), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), -1), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

// Which of the renewed kinds hold their new content ("new"), their old ("old"), or something else.
std::map<std::string, std::string> Sets(const Master& m, const std::map<std::string, std::string>& before) {
  // Identical bytes count as "old". A parsed certificate ending more than 300 days after kNow
  // counts as "new", which the ten-day originals can never reach. Anything else counts as
  // "broken".
  std::map<std::string, std::string> out;
  for (const RenewKind& kind : RenewKinds()) {
    const std::string now = Slurp(m.Path(kind.file));
    auto facts = ReadCertificate(CertOf(m.Path(kind.file)));
    out[kind.file] = now == before.at(kind.file) ? "old"
                     : facts && facts->not_after > kNow + std::chrono::hours(24 * 300) ? "new"
                                                                                        : "broken";
  }
  return out;
}

// The first label is the reference, and any other label gives "mixed". An empty map gives "".
std::string OneSet(const std::map<std::string, std::string>& sets) {
  std::string seen;
  for (const auto& [file, set] : sets) {
    if (seen.empty()) seen = set;
    if (set != seen) return "mixed";
  }
  return seen;
}

// Each kubeconfig kind is judged against pki/ca.crt. Every other kind must name the same CA that
// CAFor reports for its path. No kind may be a CA file or kubelet.conf.
TEST(RenewKindsTest, EachKindIsSignedByTheCATheReportChecksItAgainst) {
  for (const RenewKind& kind : RenewKinds()) {
    SCOPED_TRACE(kind.file);
    const std::string ca = "/etc/kubernetes/" + kind.ca + ".crt";
    if (kind.kubeconfig) {
      EXPECT_EQ(ca, "/etc/kubernetes/pki/ca.crt");
    } else {
      EXPECT_EQ(CAFor("/etc/kubernetes/" + kind.file), ca);
    }
    for (const char* never : {"pki/ca.crt", "pki/front-proxy-ca.crt", "pki/etcd/ca.crt", "kubelet.conf"}) {
      EXPECT_NE(kind.file, never);
    }
  }
}

TEST(RenewNodeTest, RenewsEveryKindForItsOwnKeyAndLeavesEverythingElseAsItWas) {
  Master m;
  const auto before = m.Files();
  // Staging yields one entry per kind and leaves every file in use unchanged. The work directory
  // is created with mode 0700.
  auto staged = StageNewSet(m.layout(), kNow);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->size(), RenewKinds().size());
  EXPECT_EQ(m.Files(), before) << "staging changed a file in use";
  EXPECT_EQ(ModeOf(m.layout().work_dir()), 0700u);
  ASSERT_TRUE(SwitchToNewSet(m.layout()));
  EXPECT_EQ(ReadStage(m.layout()), RenewStage::Switched);

  const auto after = m.Files();
  for (const RenewKind& kind : RenewKinds()) {
    SCOPED_TRACE(kind.file);
    const std::string cert = CertOf(m.Path(kind.file));
    auto facts = ReadCertificate(cert);
    ASSERT_TRUE(facts);
    // Compared as time_t, so a difference below one second does not count.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(facts->not_after),
              std::chrono::system_clock::to_time_t(kNow + kRenewedValidity));
    // Chained against the CA certificate as it was before the run.
    EXPECT_TRUE(ChainsTo(cert, before.at(kind.ca + ".crt")));
    EXPECT_EQ(ModeOf(m.Path(kind.file)), kind.kubeconfig ? 0600u : 0644u);
    // The kubeconfig text from client-key-data to the end stays unchanged, and the new certificate
    // fits the old key. 17 is the length of "client-key-data: ".
    if (kind.kubeconfig) {
      const std::string old_text = before.at(kind.file);
      const size_t key_at = old_text.find("client-key-data:");
      EXPECT_EQ(after.at(kind.file).substr(after.at(kind.file).find("client-key-data:")), old_text.substr(key_at));
      EXPECT_TRUE(KeyFits(cert, *kube::DecodeBase64(old_text.substr(key_at + 17, old_text.find('\n', key_at) -
                                                                                       key_at - 17))));
    } else {
      // The new certificate fits the .key file from before, so the key was kept.
      EXPECT_TRUE(KeyFits(cert, before.at(kind.file.substr(0, kind.file.size() - 4) + ".key")));
    }
  }
  // Every file that is not a renewed kind must be byte-identical.
  for (const auto& [rel, content] : before) {
    const bool renewed = std::any_of(RenewKinds().begin(), RenewKinds().end(),
                                     [&](const RenewKind& k) { return k.file == rel; });
    if (!renewed) {
      EXPECT_EQ(after.at(rel), content) << rel << " changed";
    }
  }
  // Finishing returns the marker to Idle.
  ASSERT_TRUE(FinishNode(m.layout()));
  EXPECT_EQ(ReadStage(m.layout()), RenewStage::Idle);
}

// Every step a run takes on disk, in order.
std::vector<std::string> StepsOfARun() {
  Master m;
  std::vector<std::string> steps;
  // Records each step name that staging and switching report, in order.
  StepHook record = [&](std::string_view s) { steps.emplace_back(s); };
  EXPECT_TRUE(StageNewSet(m.layout(), kNow, record));
  EXPECT_TRUE(SwitchToNewSet(m.layout(), record));
  return steps;
}

TEST(RenewNodeTest, ARunKilledAfterAnyStepIsCompletedByTheNextAndNeverLeavesAMix) {
  const std::vector<std::string> steps = StepsOfARun();
  ASSERT_GE(steps.size(), 2 * RenewKinds().size() + 3);
  for (const std::string& cut : steps) {
    SCOPED_TRACE("killed after " + cut);
    Master m;
    const auto before = m.Files();
    // The run, in a process of its own that ends on the spot, as a power cut ends it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StepHook die = [&](std::string_view s) {
        if (s == cut) ::_exit(0);
      };
      (void)StageNewSet(m.layout(), kNow, die);
      (void)SwitchToNewSet(m.layout(), die);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit status of 0 comes only from the hook at the cut step.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the run never reached the step";

    // Files in use are one set or the other, unless the marker says the switch is under way.
    const std::string seen = OneSet(Sets(m, before));
    if (seen == "mixed") {
      EXPECT_EQ(ReadStage(m.layout()), RenewStage::Switching);
    }
    EXPECT_NE(seen, "broken");

    // The next run first finishes or undoes it...
    auto stage = RecoverNode(m.layout());
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_EQ(OneSet(Sets(m, before)), *stage == RenewStage::Switched ? "new" : "old");
    // ...then renews what is left to renew.
    if (*stage == RenewStage::Idle) {
      ASSERT_TRUE(StageNewSet(m.layout(), kNow));
      ASSERT_TRUE(SwitchToNewSet(m.layout()));
    }
    EXPECT_EQ(OneSet(Sets(m, before)), "new");
    // The CA pair, the apiserver key and kubelet.conf stay byte-identical whatever step the run
    // was cut at.
    for (std::string file : {"pki/ca.crt", "pki/ca.key", "pki/apiserver.key", "kubelet.conf"}) {
      EXPECT_EQ(Slurp(m.Path(file)), before.at(file)) << file;
    }
  }
}

// Both manifests are taken out and their names returned. Recovery puts them back unchanged and
// still reports Switched, so the restart is still owed.
TEST(RenewNodeTest, ManifestsTakenOutForARestartComeBackWithTheNextRun) {
  Master m;
  ASSERT_TRUE(StageNewSet(m.layout(), kNow));
  ASSERT_TRUE(SwitchToNewSet(m.layout()));
  auto held = HoldManifests(m.layout());
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::vector<std::string>{"etcd.yaml", "kube-apiserver.yaml"}));
  EXPECT_TRUE(std::filesystem::is_empty(m.layout().manifests_dir));

  // Stopped here: the next run puts them back before anything else, and still knows the pods must restart.
  auto stage = RecoverNode(m.layout());
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage, RenewStage::Switched);
  EXPECT_EQ(Slurp(m.layout().manifests_dir + "etcd.yaml"), "kind: Pod\n");
  EXPECT_EQ(Slurp(m.layout().manifests_dir + "kube-apiserver.yaml"), "kind: Pod\n");
}

TEST(RenewNodeTest, AFileNotSignedByItsCAStopsTheStagingBeforeAnythingInUseChanges) {
  Master m;
  const CertKey stranger = IssueCert(MakeCA("stranger"), {.common_name = "kube-apiserver", .server = true});
  // The peer certificate is replaced by one from another CA, at a different inode.
  ASSERT_EQ(::unlink(m.Path("pki/etcd/peer.crt").c_str()), 0);
  testing::ScratchDir scratch;
  ASSERT_TRUE(scratch.Write("peer.crt", stranger.cert_pem));
  std::filesystem::copy_file(scratch.path() + "/peer.crt", m.Path("pki/etcd/peer.crt"));
  const auto before = m.Files();

  // Staging fails with the file's path and the chaining reason. Nothing in use changes, and the
  // marker stays Unstaged. Recovery then reports Idle.
  auto staged = StageNewSet(m.layout(), kNow);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), m.Path("pki/etcd/peer.crt") +
                                       ": the certificate is not signed by this CA: unable to get local issuer "
                                       "certificate");
  EXPECT_EQ(m.Files(), before);
  EXPECT_EQ(ReadStage(m.layout()), RenewStage::Unstaged);
  auto stage = RecoverNode(m.layout());
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage, RenewStage::Idle);
}

}  // namespace
}  // namespace corvane::certs
