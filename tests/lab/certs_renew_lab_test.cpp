// `corvane certs` and `corvane certs renew` on a three-master lab with a worker, behind the virtual IP:
// the report names what is about to expire, the renewal replaces every master's certificates while the
// API server keeps answering on the virtual IP, etcd keeps its data, and a master whose files step is
// killed between two renames keeps its old set or its new one. The cases run in order on one lab; the
// renewal killed at each master's restart has a lab of its own (certs_renew_killed_lab_test.cpp), so
// the two run side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "certs_renew_lab.hpp"
#include "http/http.hpp"

namespace corvane {
namespace {

using namespace certs_lab;  // NOLINT(google-build-using-namespace): the lab's names, in its own suites only
using Clock = std::chrono::steady_clock;

class CertsRenewLabTest : public CertsRenewLab<CertsRenewLabTest> {};

// The worst outage a client of the virtual IP sees: GETs of /healthz every 250 ms, each with a one-second
// limit, the longest time between two that succeeded.
class VipPoller {
 public:
  explicit VipPoller(const MultiMasterLab& lab)
      : url_("https://" + lab.vip() + ":6443/healthz"), ca_(lab.api().ca().cert_pem) {
    thread_ = std::thread([this] { Run(); });
  }
  ~VipPoller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds longest_gap() const { return longest_; }
  int successes() const { return successes_; }
  int failures() const { return failures_; }

 private:
  void Run() {
    Clock::time_point last_ok = Clock::now();
    while (!stop_) {
      const Clock::time_point start = Clock::now();
      auto res = http::Perform({.url = url_, .tls = {.ca_pem = ca_}, .timeout_seconds = 1});
      if (res && res->status == 200) {
        const Clock::time_point now = Clock::now();
        longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_ok));
        last_ok = now;
        ++successes_;
      } else {
        ++failures_;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
    }
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_ok));
  }

  std::string url_;
  std::string ca_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::chrono::milliseconds longest_{0};
  int successes_ = 0;
  int failures_ = 0;
};

// A master's API server certificate and the worker's kubelet client certificate end in ten days: the
// report names exactly those; the renewal replaces every master's certificates, the API server keeping
// the same subject, names and key, while the virtual IP never stops answering for 3 s; etcd keeps every
// key; the report is clean once the worker's kubelet has rotated its own certificate.
TEST_F(CertsRenewLabTest, RenewsEveryMasterWithoutAnOutage) {
  const std::string addr1 = lab_->address(1);
  // As kubeadm makes it on master 1: its key, the API server's names, signed by the cluster CA.
  RunResult apiserver = lab_->Shell(
      1, "set -e; cd /etc/kubernetes/pki; "
         "printf 'subjectAltName=DNS:master-1,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc,"
         "DNS:kubernetes.default.svc.cluster.local,IP:10.96.0.1,IP:" + addr1 + ",IP:" + lab_->vip() +
         "\\nextendedKeyUsage=serverAuth\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n' > /tmp/ext; "
         "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout apiserver.key "
         "-subj /CN=kube-apiserver 2>/dev/null | openssl x509 -req -CA ca.crt -CAkey ca.key -CAcreateserial "
         "-days 10 -extfile /tmp/ext -out apiserver.crt 2>/dev/null; chmod 0600 apiserver.key; rm -f /tmp/ext");
  ASSERT_EQ(apiserver.status, 0) << apiserver.out << apiserver.err;
  RunResult kubelet = ResignWorkerKubelet(10);
  ASSERT_EQ(kubelet.status, 0) << kubelet.out << kubelet.err
                               << lab_->Shell(lab_->worker(0), "ls -l /etc/kubernetes; grep -c client-certificate "
                                                               "/etc/kubernetes/kubelet.conf").out;
  const std::string facts =
      "openssl x509 -in /etc/kubernetes/pki/apiserver.crt -noout -subject -ext subjectAltName,extendedKeyUsage "
      "-pubkey";
  const std::string apiserver_facts = lab_->Shell(1, facts).out;

  RunResult report = lab_->Corvane(0, {"certs", "--warn-days=30"});
  EXPECT_EQ(report.status, 1) << report.out << report.err;
  const std::vector<std::string> findings = Findings(report);
  ASSERT_EQ(findings.size(), 2u) << report.out << report.err;
  EXPECT_TRUE(findings[0].starts_with("[WARNING] " + addr1 + " /etc/kubernetes/pki/apiserver.crt expires in 9 days"))
      << findings[0];
  EXPECT_TRUE(findings[1].starts_with("[WARNING] " + lab_->address(lab_->worker(0)) +
                                      " /etc/kubernetes/kubelet.conf expires in 9 days"))
      << findings[1];

  for (int i = 0; i < 5; ++i) {
    const std::string k = "renew-key-" + std::to_string(i);
    ASSERT_EQ(lab_->Etcdctl(0, "put " + k + " value-" + std::to_string(i)).status, 0);
    keys_[k] = "value-" + std::to_string(i);
  }
  const auto before = AllFingerprints();
  ASSERT_EQ(before[1].count("pki/apiserver.crt"), 1u);

  VipPoller poller(*lab_);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  RunResult renew = lab_->Corvane(0, {"certs", "renew", backups_});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  poller.Stop();
  ASSERT_EQ(renew.status, 0) << renew.out << renew.err << lab_->Diagnostics();
  EXPECT_TRUE(Has(renew.out, "[SUCCESS] Renewed the certificates of every master")) << renew.out;
  std::cout << "longest gap between answers on the virtual IP: " << poller.longest_gap().count() << " ms ("
            << poller.successes() << " answered, " << poller.failures() << " failed)\n";
  EXPECT_LT(poller.longest_gap(), std::chrono::seconds(3)) << renew.out;
  EXPECT_GT(poller.successes(), 0);

  ExpectEveryMasterRenewedSince(before);
  EXPECT_EQ(lab_->Shell(1, facts).out, apiserver_facts);

  // The renewal leaves the kubelet's client certificate to the kubelet's rotation, which the lab's
  // kubelet does not do: the worker's stays the one finding until it is rotated here.
  report = lab_->Corvane(0, {"certs"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(Findings(report).size(), 1u) << report.out;
  ASSERT_EQ(ResignWorkerKubelet(365).status, 0);
  ExpectWholeCluster(keys_);
}

// The second master's files step killed between two of its renames: at the first file it stages, at the
// marker that ends the staging, and in the middle of the switch. The next run finds that master holding
// its old set or the killed run's whole new set, never some of each (the backup it makes before it renews
// anything holds what it found there), and completes the renewal.
TEST_F(CertsRenewLabTest, FilesStepKilledBetweenRenamesLeavesOneSet) {
  // Master 1 has seven files to renew (kRenewed and its API server certificate): each is staged into new/,
  // then the marker "staged", the marker "switching", each file into place in kind order, the marker
  // "switched".
  constexpr int kCut = 1;
  struct Cut {
    int rename;          // the rename the step dies at, before it happens
    std::string target;  // under /etc/kubernetes/
    bool new_set;        // the master holds the new set once the next run has looked at it
  };
  const std::vector<Cut> cuts = {
      {1, "certs-renew/new/pki/apiserver.crt", false},
      {8, "certs-renew/stage", false},
      {13, "pki/etcd/healthcheck-client.crt", true},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE("rename " + std::to_string(cut.rename) + ", " + cut.target);
    const auto before = AllFingerprints();
    ASSERT_EQ(before[kCut].size(), 7u);
    {
      MultiMasterLab::RenameKill kill(*lab_, kCut, {"certs", "--node-renew=files"}, cut.rename);
      ASSERT_EQ(kill.why(), "");
      RunResult killed = lab_->Corvane(0, {"certs", "renew", backups_});
      EXPECT_NE(killed.status, 0);
      EXPECT_FALSE(Has(killed.out, "[SUCCESS]")) << killed.out;
      EXPECT_TRUE(Has(killed.out + killed.err, "certs renew stopped at " + lab_->address(kCut)))
          << killed.out << killed.err;
      ASSERT_EQ(kill.KilledAt(), "/etc/kubernetes/" + cut.target) << killed.out << killed.err;
    }
    // The set the master is to hold: its old one, or the killed run's new one (the files still staged, and
    // those switched already), which is whole.
    std::map<std::string, std::string> expected = Fingerprints(kCut);
    if (cut.new_set) {
      for (const auto& [file, sum] : Fingerprints(kCut, std::string(kWorkDir) + "/new")) expected[file] = sum;
      for (const auto& [file, sum] : expected) EXPECT_NE(sum, before[kCut].at(file)) << file << " is not renewed";
    } else {
      EXPECT_EQ(expected, before[kCut]);
    }

    ExpectRunAgainCompletes(before);
    if (HasFatalFailure()) return;
    EXPECT_EQ(BackedUpFingerprints(kCut), expected);
  }
}

}  // namespace
}  // namespace corvane
