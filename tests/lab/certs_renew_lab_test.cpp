// `corvane certs` and `corvane certs renew` on a three-master lab with a worker, behind the virtual IP:
// the report names what is about to expire, the renewal replaces every master's certificates while the
// API server keeps answering on the virtual IP, etcd keeps its data, a renewal killed part-way is
// completed by the same command, and a master whose files step is killed between two renames keeps its
// old set or its new one. The cases run in order on one lab.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;

constexpr int kMasters = 3;
constexpr const char* kWorkDir = "/etc/kubernetes/certs-renew";
// What the renewal replaces on a lab master (the stand-in kubeadm's files of RenewKinds); the API
// server's certificate only where a case put one.
const std::vector<std::string> kRenewed = {"pki/etcd/server.crt", "pki/etcd/peer.crt",
                                           "pki/etcd/healthcheck-client.crt", "admin.conf",
                                           "controller-manager.conf", "scheduler.conf"};

class CertsRenewLabTest : public testing::SharedLabSuite<CertsRenewLabTest> {
 public:
  static LabOptions Options() { return LabOptions{.masters = kMasters, .workers = 1, .shared_dir = true}; }
  static std::string Prepare(MultiMasterLab& lab) {
    backups_ = lab.shared_dir() + "/backups";
    fs::create_directory(backups_);
    fs::permissions(backups_, fs::perms::owner_all);
    RunResult up = lab.Up();
    if (up.status != 0) return "up: " + up.out + up.err + lab.Diagnostics();
    // The worker joins with the line `up` printed for workers.
    const size_t at = up.out.find("corvane join ");
    if (at == std::string::npos) return "no join line in the output of up: " + up.out;
    const std::string join = up.out.substr(at, up.out.find('\n', at) - at);
    RunResult joined = lab.Shell(lab.worker(0), "/usr/bin/" + join, 600);
    if (joined.status != 0) return "join: " + joined.out + joined.err;
    return "";
  }

 protected:
  // The finding lines of a report: a tag, then a node (the start-up warning is none).
  static std::vector<std::string> Findings(const RunResult& r) {
    std::vector<std::string> out;
    for (const std::string& line : utils::Split(r.out + r.err, "\n")) {
      for (int n = 0; n < lab_->nodes(); ++n) {
        const std::string node = " " + lab_->address(n) + " ";
        if (line.starts_with("[WARNING]" + node) || line.starts_with("[ERROR]" + node)) out.push_back(line);
      }
    }
    return out;
  }
  // The SHA-256 of each renewed file master m holds under dir (its files in use by default), by file.
  static std::map<std::string, std::string> Fingerprints(int m, const std::string& dir = "/etc/kubernetes") {
    std::map<std::string, std::string> out;
    std::vector<std::string> files = kRenewed;
    files.push_back("pki/apiserver.crt");
    for (const std::string& f : files) {
      RunResult r = lab_->Shell(m, "cd " + dir + " && test -f " + f + " && sha256sum " + f + " | cut -d' ' -f1");
      if (r.status == 0) out[f] = utils::TrimSpace(r.out);
    }
    return out;
  }
  // Fingerprints of master m's /etc/kubernetes in the newest backup of the backup location.
  static std::map<std::string, std::string> BackedUpFingerprints(int m) {
    const std::string dir = "/tmp/certs-backed-up", a = lab_->address(m);
    RunResult unpacked =
        lab_->Shell(m, "set -e; rm -rf " + dir + "; mkdir " + dir + "; A=$(ls -t " + backups_ +
                           "/fulldir-*.tar | head -n 1); tar -xOf \"$A\" --wildcards 'backup-" + a +
                           "-*.tar' | tar -xOf - kubernetes-" + a + ".tar | tar -xf - -C " + dir);
    EXPECT_EQ(unpacked.status, 0) << unpacked.out << unpacked.err;
    std::map<std::string, std::string> out = Fingerprints(m, dir);
    lab_->Shell(m, "rm -rf " + dir);
    return out;
  }
  // Every master's files differ, file by file, from what they were (each master wholly renewed, never a mix),
  // and no master holds a work directory.
  static void ExpectEveryMasterRenewedSince(const std::vector<std::map<std::string, std::string>>& before) {
    for (int m = 0; m < kMasters; ++m) {
      SCOPED_TRACE("master " + std::to_string(m));
      const std::map<std::string, std::string> now = Fingerprints(m);
      ASSERT_EQ(now.size(), before[m].size());
      for (const auto& [file, sum] : now) EXPECT_NE(sum, before[m].at(file)) << file << " was not renewed";
      EXPECT_NE(lab_->Shell(m, std::string("test -e ") + kWorkDir).status, 0);
    }
  }
  // Every etcd member answers, every master runs its pods and holds its manifests, the API server answers
  // on the virtual IP, etcd holds the keys.
  static void ExpectWholeCluster(const std::map<std::string, std::string>& keys) {
    ASSERT_TRUE(lab_->WaitForVip([](std::optional<int> holder) { return holder.has_value(); }).has_value());
    for (int m = 0; m < kMasters; ++m) {
      SCOPED_TRACE("master " + std::to_string(m));
      EXPECT_EQ(lab_->Etcdctl(m, "endpoint health").status, 0) << lab_->Diagnostics();
      EXPECT_EQ(lab_->Shell(m, "test -f /etc/kubernetes/manifests/etcd.yaml && "
                               "test -f /etc/kubernetes/manifests/kube-apiserver.yaml && "
                               "test -s /var/lib/corvane-lab/pods/etcd.pid && "
                               "test -s /var/lib/corvane-lab/pods/kube-apiserver.pid")
                    .status,
                0);
      for (const auto& [k, v] : keys) EXPECT_EQ(lab_->Etcdctl(m, "get --print-value-only " + k).out, v + "\n") << k;
    }
    RunResult report = lab_->Corvane(0, {"certs"});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
  }
  static std::vector<std::map<std::string, std::string>> AllFingerprints() {
    std::vector<std::map<std::string, std::string>> out;
    for (int m = 0; m < kMasters; ++m) out.push_back(Fingerprints(m));
    return out;
  }
  // After a killed run: the same command again renews every master since `before` and leaves the cluster
  // whole.
  static void ExpectRunAgainCompletes(const std::vector<std::map<std::string, std::string>>& before) {
    RunResult again = lab_->Corvane(0, {"certs", "renew", backups_});
    ASSERT_EQ(again.status, 0) << again.out << again.err << lab_->Diagnostics();
    EXPECT_TRUE(Has(again.out, "[SUCCESS] Renewed the certificates of every master")) << again.out;
    ExpectEveryMasterRenewedSince(before);
    ExpectWholeCluster(keys_);
  }
  // The kubelet client certificate embedded in the worker's kubelet.conf, signed again by the cluster CA
  // for the same subject and key, valid for `days`.
  static RunResult ResignWorkerKubelet(int days) {
    return lab_->Shell(lab_->worker(0),
                       "set -e; cd /etc/kubernetes; L=/var/lib/corvane-lab; "
                       "sed -n 's/^ *client-certificate-data: *//p' kubelet.conf | base64 -d > /tmp/kubelet-old.crt; "
                       "sed -n 's/^ *client-key-data: *//p' kubelet.conf | base64 -d > /tmp/kubelet.key; "
                       "openssl x509 -x509toreq -in /tmp/kubelet-old.crt -signkey /tmp/kubelet.key -out /tmp/kubelet.csr; "
                       "openssl x509 -req -in /tmp/kubelet.csr -CA $L/api-ca.crt -CAkey $L/api-ca.key "
                       "-CAserial /tmp/kubelet.srl -CAcreateserial -days " + std::to_string(days) +
                       " -out /tmp/kubelet-new.crt; "
                       "sed -i \"s|^\\( *client-certificate-data:\\).*|\\1 $(base64 -w0 < /tmp/kubelet-new.crt)|\" "
                       "kubelet.conf; rm -f /tmp/kubelet-old.crt /tmp/kubelet-new.crt /tmp/kubelet.srl /tmp/kubelet.key /tmp/kubelet.csr");
  }

  static inline std::string backups_;
  static inline std::map<std::string, std::string> keys_;
};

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

// A renewal killed on each master's restart in turn while its manifests are held out, and one killed where
// another master's files step writes its marker; the same command again completes the renewal.
TEST_F(CertsRenewLabTest, KilledRenewalCompletesWhenRunAgain) {
  struct Cut {
    std::string name;
    int watched;
    std::string condition;
  };
  std::vector<Cut> cuts;
  for (int m = 0; m < kMasters; ++m) {
    cuts.push_back({"master " + std::to_string(m) + "'s restart, manifests held", m,
                    std::string("ls ") + kWorkDir + "/held/ 2>/dev/null | grep -q yaml"});
  }
  cuts.push_back({"the second master's marker", 1, std::string("test -f ") + kWorkDir + "/stage"});
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const auto before = AllFingerprints();
    MultiMasterLab::KilledRun killed =
        lab_->CorvaneKilledWhen(0, {"certs", "renew", backups_}, cut.watched, cut.condition);
    ASSERT_TRUE(killed.killed) << killed.result.out << killed.result.err;
    EXPECT_FALSE(Has(killed.result.out, "[SUCCESS]")) << killed.result.out;
    const RunResult left = lab_->Shell(cut.watched, std::string("cat ") + kWorkDir + "/stage; ls " + kWorkDir + "/held");
    std::cout << cut.name << ": left " << left.out << "\n";
    // A step another master ran for the killed run over SSH goes on to its end; the next run's step there
    // waits for it.
    ExpectRunAgainCompletes(before);
    if (HasFatalFailure()) return;
  }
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
