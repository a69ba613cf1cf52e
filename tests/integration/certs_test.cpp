// The certs command run on a master against the other nodes of its cluster: real sshd test hosts where
// /usr/bin/corvane is the built binary (or, on one, what an older corvane answers), each holding a PKI
// made by the test PKI, and a test double of the API server listing the nodes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/kubeconfig.hpp"
#include "harness/fakes/kube_api_double.hpp"
#include "harness/fakes/test_pki.hpp"
#include "harness/hosts/node_layers.hpp"
#include "harness/hosts/sandbox.hpp"
#include "harness/hosts/test_hosts.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

using testing::CertKey;
using testing::IssueCert;
using testing::KubeApiDouble;
using testing::MakeCA;
using testing::RunResult;
using testing::Sandbox;
using testing::TestHosts;

constexpr long kDay = 24 * 3600;

// One cluster's authorities, long-lived.
struct Authorities {
  CertKey ca = MakeCA("kubernetes", 3650 * kDay);
  CertKey etcd = MakeCA("etcd-ca", 3650 * kDay);
  CertKey front_proxy = MakeCA("front-proxy-ca", 3650 * kDay);
};

std::string EmbeddedKubeconfig(const CertKey& client) {
  return "apiVersion: v1\nkind: Config\nusers:\n- name: u\n  user:\n    client-certificate-data: " +
         kube::EncodeBase64(client.cert_pem) + "\n    client-key-data: " + kube::EncodeBase64(client.key_pem) + "\n";
}

// A master's PKI and kubeconfigs, its API server certificate ending apiserver_days from now. Keys are
// written beside the certificates, as kubeadm leaves them, so that the test can see none is shown.
void WriteMaster(const Sandbox& box, const Authorities& a, long apiserver_days, std::vector<std::string>& keys) {
  const std::string pki = "/etc/kubernetes/pki/";
  box.WriteFile(pki + "ca.crt", a.ca.cert_pem);
  box.WriteFile(pki + "ca.key", a.ca.key_pem, 0600);
  box.WriteFile(pki + "etcd/ca.crt", a.etcd.cert_pem);
  box.WriteFile(pki + "front-proxy-ca.crt", a.front_proxy.cert_pem);
  const CertKey apiserver =
      IssueCert(a.ca, {.common_name = "kube-apiserver", .server = true, .not_after_seconds = apiserver_days * kDay});
  box.WriteFile(pki + "apiserver.crt", apiserver.cert_pem);
  box.WriteFile(pki + "apiserver.key", apiserver.key_pem, 0600);
  box.WriteFile(pki + "apiserver-etcd-client.crt",
                IssueCert(a.etcd, {.common_name = "kube-apiserver-etcd-client", .not_after_seconds = 365 * kDay})
                    .cert_pem);
  box.WriteFile(pki + "etcd/server.crt",
                IssueCert(a.etcd, {.common_name = "etcd-server", .server = true, .not_after_seconds = 365 * kDay})
                    .cert_pem);
  box.WriteFile(pki + "front-proxy-client.crt",
                IssueCert(a.front_proxy, {.common_name = "front-proxy-client", .not_after_seconds = 365 * kDay})
                    .cert_pem);
  const CertKey admin = IssueCert(
      a.ca, {.common_name = "kubernetes-admin", .organizations = {"system:masters"}, .not_after_seconds = 365 * kDay});
  box.WriteFile("/etc/kubernetes/scheduler.conf", EmbeddedKubeconfig(admin), 0600);
  keys.push_back(a.ca.key_pem);
  keys.push_back(apiserver.key_pem);
  keys.push_back(kube::EncodeBase64(admin.key_pem));
}

// A worker: the cluster's CA and the kubelet's rotated client file (certificate and key in one), named
// by its kubeconfig.
void WriteWorker(const Sandbox& box, const Authorities& a, std::vector<std::string>& keys) {
  box.WriteFile("/etc/kubernetes/pki/ca.crt", a.ca.cert_pem);
  const CertKey kubelet = IssueCert(a.ca, {.common_name = "system:node:worker-1",
                                           .organizations = {"system:nodes"}, .not_after_seconds = 300 * kDay});
  box.WriteFile("/var/lib/kubelet/pki/kubelet-client-current.pem", kubelet.cert_pem + kubelet.key_pem, 0600);
  box.WriteFile("/etc/kubernetes/kubelet.conf",
                "apiVersion: v1\nkind: Config\nusers:\n- name: default-auth\n  user:\n    client-certificate: "
                "/var/lib/kubelet/pki/kubelet-client-current.pem\n    client-key: "
                "/var/lib/kubelet/pki/kubelet-client-current.pem\n",
                0600);
  keys.push_back(kubelet.key_pem);
}

// What a corvane without the certs command answers: the warning, its usage text, status 1.
constexpr const char* kOlderPeer =
    "#!/bin/sh\n"
    "printf '\\n[WARNING] corvane is being deprecated and will be replaced in a future release\\n'\n"
    "printf 'corvane by Tarsel Linux\\n\\nUsage:\\n\\tdown    Clean up all kubernetes installation\\n\\n'\n"
    "exit 1\n";

void WriteHaYaml(const Sandbox& box, const std::vector<std::string>& nodes) {
  std::string text = "clusters:\n- name: lab\n  image: reg.test/kubernetes\n  k8sversion: v1.13.5\n"
                     "  private_key: /root/.ssh/id_ed25519\n  user: root\n  nodes:\n";
  for (const std::string& n : nodes) text += "  - " + n + "\n";
  box.WriteFile("/usr/local/share/kubeadm/run/kubeadm/ha.yaml", text);
}

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::vector<std::string> FindingsOf(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : utils::Split(out, "\n")) {
    if ((l.starts_with("[WARNING] 198.") || l.starts_with("[ERROR] 198.") || l.starts_with("[ERROR] workers"))) {
      lines.push_back(l);
    }
  }
  return lines;
}

// The NOT AFTER cell of a table row.
std::string NotAfterOf(const std::string& out, const std::string& node, const std::string& path) {
  for (const std::string& l : utils::Split(out, "\n")) {
    if (!l.starts_with(node + " ") || !Contains(l, " " + path + " ")) continue;
    for (const std::string& cell : utils::Split(l, " ")) {
      if (cell.size() == 20 && cell.ends_with("Z") && cell[10] == 'T') return cell;
    }
  }
  return "(no row for " + node + " " + path + ")";
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The last line of output that is a JSON array.
nlohmann::json JsonOf(const std::string& out) {
  nlohmann::json doc;
  for (const std::string& l : utils::Split(out, "\n")) {
    if (l.starts_with("[{") || l == "[]") doc = nlohmann::json::parse(l);
  }
  return doc;
}

TEST(CertsTest, ReportNamesTheExpiringCertificateAndTheNodesItCouldNotRead) {
  const Authorities a;
  std::vector<std::string> keys;
  Sandbox local, master, worker, older;
  WriteMaster(local, a, 365, keys);
  WriteMaster(master, a, 10, keys);  // the one certificate within 30 days
  WriteWorker(worker, a, keys);
  WriteMaster(older, a, 365, keys);

  TestHosts hosts(3);
  ASSERT_EQ(testing::LayNode(hosts, 0, master), "");
  ASSERT_EQ(testing::LayNode(hosts, 1, worker), "");
  ASSERT_EQ(testing::LayNode(hosts, 2, older), "");
  older.Remove("/usr/bin/corvane");
  older.WriteFile("/usr/bin/corvane", kOlderPeer, 0755);

  // This master: the lab's client side, with the SSH key and known hosts of the harness.
  const std::string me = hosts.client_address();
  const std::string m2 = hosts.address(0), w1 = hosts.address(1), old = hosts.address(2);
  KubeApiDouble api({.bind_address = me, .ip_sans = {me}});
  api.AddNode({"master-1", {{"node-role.kubernetes.io/master", ""}}, {{"InternalIP", me}}});
  api.AddNode({"master-2", {{"node-role.kubernetes.io/master", ""}}, {{"InternalIP", m2}}});
  api.AddNode({"worker-1", {}, {{"InternalIP", w1}}});
  // The API double trusts only its own authority: its kubeconfig is the one the host prefers for the API,
  // while admin.conf, reported with the rest, comes from the cluster's.
  local.WriteFile("/etc/kubernetes/admin-orig.conf", api.AdminKubeconfig(), 0600);
  local.WriteFile("/etc/kubernetes/admin.conf",
                  EmbeddedKubeconfig(IssueCert(a.ca, {.common_name = "kubernetes-admin",
                                                      .organizations = {"system:masters"},
                                                      .not_after_seconds = 365 * kDay})),
                  0600);
  local.WriteFile("/root/.ssh/id_ed25519", ReadHostFile(hosts.client_key()), 0600);
  local.WriteFile("/root/.ssh/known_hosts", ReadHostFile(hosts.known_hosts_file()));

  // Two masters and a worker: exactly the one certificate is named, and the status is 1.
  WriteHaYaml(local, {me, m2});
  RunResult r = local.Run({"certs", "--warn-days=30"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(FindingsOf(r.out),
            std::vector<std::string>{"[WARNING] " + m2 + " /etc/kubernetes/pki/apiserver.crt expires in 9 days, on " +
                                     NotAfterOf(r.out, m2, "/etc/kubernetes/pki/apiserver.crt")})
      << r.out;
  // Every node's rows are there, the CAs with their own expiry and each certificate judged against its
  // own authority.
  for (const std::string& node : {me, m2}) {
    for (const char* path :
         {"/etc/kubernetes/pki/ca.crt", "/etc/kubernetes/pki/etcd/ca.crt", "/etc/kubernetes/pki/front-proxy-ca.crt",
          "/etc/kubernetes/pki/apiserver-etcd-client.crt", "/etc/kubernetes/pki/etcd/server.crt",
          "/etc/kubernetes/pki/front-proxy-client.crt", "/etc/kubernetes/scheduler.conf"}) {
      bool found = false;
      for (const std::string& l : utils::Split(r.out, "\n")) {
        if (l.starts_with(node + " ") && Contains(l, " " + std::string(path) + " ")) {
          found = true;
          EXPECT_TRUE(Contains(l, " yes ")) << l;
          EXPECT_TRUE(l.ends_with(" ok")) << l;
        }
      }
      EXPECT_TRUE(found) << node << " " << path << "\n" << r.out;
    }
  }
  EXPECT_TRUE(Contains(r.out, w1 + "  /var/lib/kubelet/pki/kubelet-client-current.pem  "
                                   "CN=system:node:worker-1,O=system:nodes"))
      << r.out;
  for (const std::string& k : keys) {
    const std::string piece = utils::Split(k, "\n").size() > 1 ? utils::Split(k, "\n")[1] : k.substr(0, 40);
    EXPECT_FALSE(Contains(r.out, piece)) << "key material shown";
    EXPECT_FALSE(Contains(local.ReadFile("/var/log/corvane"), piece)) << "key material logged";
  }
  EXPECT_FALSE(Contains(r.out, "PRIVATE KEY"));

  // A narrower window finds nothing.
  r = local.Run({"certs", "--warn-days=5"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(FindingsOf(r.out), std::vector<std::string>{}) << r.out;

  // An older master that does not know the command, and a worker that cannot be reached.
  WriteHaYaml(local, {me, m2, old});
  hosts.StopSshd(1);
  r = local.Run({"certs", "--json", "--warn-days=5"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const nlohmann::json doc = JsonOf(r.out);
  ASSERT_TRUE(doc.is_array()) << r.out;
  std::vector<std::string> unreadable;
  for (const auto& row : doc) {
    if (row["status"] == "unreadable") {
      unreadable.push_back(row["node"].get<std::string>());
      EXPECT_EQ(row["path"], "");
      EXPECT_TRUE(row["not_after"].is_null());
      EXPECT_TRUE(row["days_left"].is_null());
    } else {
      EXPECT_EQ(row["status"], "ok") << row.dump();
    }
  }
  EXPECT_EQ(unreadable, (std::vector<std::string>{old, w1})) << r.out;
  for (const auto& row : doc) {
    if (row["node"] == old) {
      EXPECT_TRUE(Contains(row["reason"].get<std::string>(), "Process exited with status 1")) << row.dump();
      EXPECT_TRUE(Contains(row["reason"].get<std::string>(), "certs --node-json")) << row.dump();
    }
    if (row["node"] == m2 && row["path"] == "/etc/kubernetes/pki/apiserver.crt") {
      EXPECT_EQ(row["days_left"], 9);
    }
  }
  hosts.StartSshd(1);

  // The console form names the older master with its reason.
  r = local.Run({"certs"});
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<std::string> findings = FindingsOf(r.out);
  ASSERT_EQ(findings.size(), 2u) << r.out;
  EXPECT_TRUE(findings[0].starts_with("[WARNING] " + m2 + " /etc/kubernetes/pki/apiserver.crt expires in 9 days"));
  EXPECT_TRUE(findings[1].starts_with("[ERROR] " + old + " unreadable: Process exited with status 1")) << findings[1];
}

}  // namespace
}  // namespace corvane
