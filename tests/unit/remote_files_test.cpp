// The copies that prepare another master.
#include "config/remote_files.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace corvane::config {
namespace {

TEST(CreateRemoteFilesTest, OwnFilesScriptThenAuthoritiesKeysAndKubeconfig) {
  // Arguments: this master's address, the support directory, the directory of rendered configs,
  // and the directory on the target where they land.
  auto files = CreateRemoteFiles("10.0.0.2", "/support/", "/out/configs/", "/run/");
  using Row = std::tuple<std::string, std::string, std::string, std::string, unsigned>;
  std::vector<Row> got;
  for (const exec::ConfFiles& f : files) got.emplace_back(f.FromFilename, f.FromDir, f.ToDir, f.ToFilename, f.FileMode);
  const std::string pki = "/etc/kubernetes/pki/", etcd = "/etc/kubernetes/pki/etcd/";
  // Order matters: the master's own rendered files, the start script, then the shared authorities
  // and service-account keys at the same path on both ends, then admin.conf. Private keys, sa.pub,
  // ha.yaml, the kubeadm config and admin.conf get 0600, while certificates and the keepalived
  // files get 0644.
  std::vector<Row> want = {
      {"ha.yaml", "/out/configs/", "/run/", "ha.yaml", 0600},
      {"check_apiserver.sh", "/out/configs/", "/run/", "check_apiserver.sh", 0644},
      {"keepalived-10.0.0.2", "/out/configs/", "/run/", "keepalived-10.0.0.2", 0644},
      {"kubeadm-config-10.0.0.2", "/out/configs/", "/run/", "kubeadm-config-10.0.0.2", 0600},
      {"kubeadm-start-remote.sh", "/support/", "/run/", "kubeadm-start-remote.sh", 0755},
      {"ca.crt", pki, pki, "ca.crt", 0644},
      {"front-proxy-ca.crt", pki, pki, "front-proxy-ca.crt", 0644},
      {"ca.key", pki, pki, "ca.key", 0600},
      {"sa.key", pki, pki, "sa.key", 0600},
      {"sa.pub", pki, pki, "sa.pub", 0600},
      {"front-proxy-ca.key", pki, pki, "front-proxy-ca.key", 0600},
      {"ca.crt", etcd, etcd, "ca.crt", 0644},
      {"ca.key", etcd, etcd, "ca.key", 0600},
      {"admin.conf", "/etc/kubernetes/", "/etc/kubernetes/", "admin.conf", 0600},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvane::config
