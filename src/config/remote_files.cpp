/*
 * Lists the copies a joining master needs as exec::ConfFiles records. Each record keeps the same
 * file name at source and destination through the one lambda. Rendered files come from src_dir and
 * the join script from support_dir. Certificates, keys and admin.conf are copied between identical
 * paths under the Kubernetes directories.
 */
#include "config/remote_files.hpp"

#include <string>

#include "config/node_layout.hpp"
#include "paths.hpp"

namespace corvane::config {

std::vector<exec::ConfFiles> CreateRemoteFiles(std::string_view node, std::string_view support_dir,
                                               std::string_view src_dir, std::string_view dst_dir) {
  auto same = [](std::string name, std::string_view from, std::string_view to, std::uint32_t mode) {
    return exec::ConfFiles{.FromFilename = name, .FromDir = std::string(from), .ToDir = std::string(to),
                           .ToFilename = name, .FileMode = mode};
  };
  const std::string n(node);
  const std::string_view pki = paths::kPkiDir, etcd = paths::kEtcdPkiDir, kube = paths::kKubernetesDir;
  return {
      same(std::string(kDescriptionName), src_dir, dst_dir, 0600),
      same("check_apiserver.sh", src_dir, dst_dir, 0644),
      same("keepalived-" + n, src_dir, dst_dir, 0644),
      same("kubeadm-config-" + n, src_dir, dst_dir, 0600),
      same("kubeadm-start-remote.sh", support_dir, dst_dir, 0755),
      same("ca.crt", pki, pki, 0644),
      same("front-proxy-ca.crt", pki, pki, 0644),
      same("ca.key", pki, pki, 0600),
      same("sa.key", pki, pki, 0600),
      same("sa.pub", pki, pki, 0600),
      same("front-proxy-ca.key", pki, pki, 0600),
      same("ca.crt", etcd, etcd, 0644),
      same("ca.key", etcd, etcd, 0600),
      same("admin.conf", kube, kube, 0600),
  };
}

}  // namespace corvane::config
