// The DNS add-on of a single master of each release row, with and without CoreDNS: what the API server
// holds after `up`, and after `update` to the next row the catalogue supports (1.12 to 1.13, 1.13 to
// 1.14, and 1.14 to a later build of the same release, the catalogue's last row). The lab's kubeadm plays
// the release of the installed kubeadm package, which `update` changes (tests/harness/lab/standins/
// kubeadm-release.sh): kubeadm deploys the add-on, and corvane points CoreDNS at the cluster's registry.
//
// One lab for every row, started with the first row's release: each `up` tears down the cluster before
// it, as `up` always does, on the same machine, and each row brings its own release's images and
// packages. The lines "[ timing ]" say what the lab's start, each `up` and each `update` took.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/lab/lab_checks.hpp"
#include "harness/lab/multi_master_lab.hpp"
#include "harness/lab/shared_lab.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Has;
using testing::LabOptions;
using testing::MultiMasterLab;
using testing::RunResult;
using testing::SharedLabSuite;

// The DNS add-on as the API server holds it: the deployment's name and its containers' images, the
// registry written as "REG" (the lab's image location).
struct Dns {
  std::string deployment;
  std::vector<std::string> images;
  bool operator==(const Dns&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Dns& d) {
  os << d.deployment << " [";
  for (const std::string& i : d.images) os << " " << i;
  return os << " ]";
}

const Dns kCoreDns131 = {"coredns", {"REG/coredns:1.3.1"}};
const Dns kKubeDns11413 = {"kube-dns",
                           {"REG/k8s-dns-kube-dns:1.14.13", "REG/k8s-dns-dnsmasq-nanny:1.14.13",
                            "REG/k8s-dns-sidecar:1.14.13"}};

struct Row {
  std::string name;
  std::string release, kubeadm;         // the row set up: the description's k8sversion, the packages
  std::string target_release, target;   // the update's release and kubeadm package
  Dns up_coredns, update_coredns;       // with CoreDNS
  Dns up_kube_dns, update_kube_dns;     // with "coredns: false"
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Every DNS deployment in kube-system (kubeadm labels both add-ons k8s-app=kube-dns).
std::vector<Dns> DnsAddOns(const MultiMasterLab& lab) {
  std::vector<Dns> out;
  const std::string registry = lab.image();
  for (const nlohmann::json& d : lab.api().Deployments()) {
    if (d["metadata"].value("namespace", "") != "kube-system") continue;
    if (d["metadata"].value("labels", nlohmann::json::object()).value("k8s-app", "") != "kube-dns") continue;
    Dns dns{d["metadata"].value("name", ""), {}};
    for (const nlohmann::json& c : d["spec"]["template"]["spec"]["containers"]) {
      std::string image = c.value("image", "");
      if (image.starts_with(registry + "/")) image = "REG" + image.substr(registry.size());
      dns.images.push_back(image);
    }
    out.push_back(std::move(dns));
  }
  return out;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `up` of the lab's description for a release (its k8sversion), with "coredns: false" when CoreDNS is not
// wanted.
RunResult Up(const MultiMasterLab& lab, const std::string& release, bool coredns) {
  std::string description = lab.Description();
  const std::string lab_release = "k8sversion: " + lab.options().release + "\n";
  const size_t at = description.find(lab_release);
  if (at == std::string::npos) return RunResult{.status = -1, .err = "the description names no " + lab_release};
  description.replace(at, lab_release.size(), "k8sversion: " + release + "\n");
  if (!coredns) description += "  coredns: false\n";
  const std::string path = lab.hosts().root_home(0) + "/ha.yaml";
  std::ofstream(path, std::ios::trunc) << description;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return lab.Corvane(0, {"up", "/root/ha.yaml"});
}

void SetPackages(const MultiMasterLab& lab, const std::string& version) {
  for (const char* package : {"kubeadm", "kubelet", "kubectl"}) {
    lab.tools(0).SetPackage(package, std::string(package) + "-" + version + ".el7.x86_64");
  }
}

class DnsReleasesTest : public SharedLabSuite<DnsReleasesTest>, public ::testing::WithParamInterface<Row> {
 public:
  // A single master of the first row's release; the other rows push their own images.
  static LabOptions Options() {
    return LabOptions{.masters = 1, .workers = 0, .release = "v1.12.10", .kubeadm = "1.12.10-1.0.11"};
  }
  static void SetUpTestSuite() {
    auto started = std::chrono::steady_clock::now();
    SharedLabSuite<DnsReleasesTest>::SetUpTestSuite();
    std::cout << "[ timing ] lab started in " << Since(started) << " s\n";
    if (lab_->ok()) pushed_ = MultiMasterLab::ReleaseImages(Options().release, Options().kubeadm);
  }

 protected:
  // Pushes to the lab registry the images of `names` that no earlier row pushed; "" or what failed.
  static std::string Push(const std::vector<std::string>& names) {
    if (names.empty()) return "no images to push";
    std::vector<std::string> missing;
    for (const std::string& name : names) {
      if (std::ranges::find(pushed_, name) == pushed_.end()) missing.push_back(name);
    }
    std::string failed = lab_->PushImages(lab_->image(), missing);
    if (failed.empty()) pushed_.insert(pushed_.end(), missing.begin(), missing.end());
    return failed;
  }

  static inline std::vector<std::string> pushed_;  // names with tags, in the lab registry
};

TEST_P(DnsReleasesTest, UpAndUpdateDeployTheReleasesDnsAddOn) {
  const Row& row = GetParam();
  const MultiMasterLab& lab = *lab_;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Push(MultiMasterLab::ReleaseImages(row.release, row.kubeadm)), "");
  // The update first makes every master pull the target's kube-proxy.
  ASSERT_EQ(Push({"kube-proxy:" + row.target_release}), "");
  std::cout << "[ timing ] " << row.name << ": images pushed in " << Since(started) << " s\n";

  for (bool coredns : {true, false}) {
    SCOPED_TRACE(coredns ? "with CoreDNS" : "with kube-dns");
    SetPackages(lab, row.kubeadm);  // each cluster starts from the row's packages

    started = std::chrono::steady_clock::now();
    RunResult up = Up(lab, row.release, coredns);
    std::cout << "[ timing ] " << row.name << (coredns ? " CoreDNS" : " kube-dns") << ": up in " << Since(started)
              << " s\n";
    ASSERT_EQ(up.status, 0) << up.out << up.err << lab.Diagnostics();
    EXPECT_EQ(DnsAddOns(lab), std::vector<Dns>{coredns ? row.up_coredns : row.up_kube_dns}) << up.out;

    // The administrator installs the target's kubeadm, then updates.
    lab.tools(0).SetPackage("kubeadm", "kubeadm-" + row.target + ".el7.x86_64");
    started = std::chrono::steady_clock::now();
    RunResult update = lab.Corvane(0, {"update"}, "y\n");
    std::cout << "[ timing ] " << row.name << (coredns ? " CoreDNS" : " kube-dns") << ": update in " << Since(started)
              << " s\n";
    ASSERT_EQ(update.status, 0) << update.out << update.err << lab.Diagnostics();
    EXPECT_TRUE(Has(update.out, "The cluster has been updated successfully\n")) << update.out;
    EXPECT_EQ(DnsAddOns(lab), std::vector<Dns>{coredns ? row.update_coredns : row.update_kube_dns}) << update.out;
    // A new release's kubeadm deploys the add-on again, of the type the cluster had.
    if (row.target_release != row.release) {
      EXPECT_TRUE(Has(update.out, std::string("[addons] Applied essential addon: ") + (coredns ? "CoreDNS" : "kube-dns")))
          << update.out;
    }
    // Only a CoreDNS cluster is pointed at the registry's CoreDNS.
    EXPECT_EQ(Has(update.out, "the CoreDNS image patch is skipped"), !coredns) << update.out;
  }
}

// 1.12: kubeadm 1.12 deploys CoreDNS 1.2.2 by its feature gate, which corvane patches to 1.3.1 for the
// CVE builds (v1.12.10); kubeadm 1.13 takes the add-on from the record corvane rewrote for it (CoreDNS
// 1.2.6, patched again; kube-dns kept). 1.13 and 1.14: the rendered dns.type and tag, kept by kubeadm 1.14.
INSTANTIATE_TEST_SUITE_P(
    Releases, DnsReleasesTest,
    ::testing::Values(Row{"Kube112To113", "v1.12.10", "1.12.10-1.0.11", "v1.13.12", "1.13.12-1.0.1", kCoreDns131,
                          kCoreDns131, kKubeDns11413, kKubeDns11413},
                      Row{"Kube113To114", "v1.13.12", "1.13.12-1.0.1", "v1.14.3", "1.14.3-1.0.1", kCoreDns131,
                          kCoreDns131, kKubeDns11413, kKubeDns11413},
                      Row{"Kube114ToLaterBuild", "v1.14.3", "1.14.3-1.0.1", "v1.14.3", "1.14.3-1.0.2", kCoreDns131,
                          kCoreDns131, kKubeDns11413, kKubeDns11413}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
