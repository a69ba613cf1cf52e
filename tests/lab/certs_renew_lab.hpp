// The three-master lab with a worker, behind the virtual IP, on which `corvane certs` and `corvane certs
// renew` are tried (lab/certs_renew_*_test.cpp): the lab `up` built and the worker joined, and what the
// cases check on it (each master's renewed files, the whole cluster after a run). A suite derives
// CertsRenewLab<Itself>; its cases run in order on one lab.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"
#include "util/strings.hpp"

namespace corvane::certs_lab {

namespace fs = std::filesystem;
using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;

inline constexpr int kMasters = 3;
inline constexpr const char* kWorkDir = "/etc/kubernetes/certs-renew";
// What the renewal replaces on a lab master (the stand-in kubeadm's files of RenewKinds); the API
// server's certificate only where a case put one.
inline const std::vector<std::string> kRenewed = {"pki/etcd/server.crt", "pki/etcd/peer.crt",
                                                  "pki/etcd/healthcheck-client.crt", "admin.conf",
                                                  "controller-manager.conf", "scheduler.conf"};

template <typename Suite>
class CertsRenewLab : public testing::SharedLabSuite<Suite> {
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
  using testing::SharedLabSuite<Suite>::lab_;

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

}  // namespace corvane::certs_lab
