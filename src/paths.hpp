// Every fixed location on a node. Tests never switch these: they run the product in a private mount
// namespace with scratch directories mounted over them.
#pragma once

#include <string_view>

namespace corvane::paths {

inline constexpr std::string_view kLogFile = "/var/log/corvane";
inline constexpr std::string_view kInstalledBinary = "/usr/bin/corvane";
// The password database, read directly: the packaged executable is static and loads no name-service
// modules.
inline constexpr std::string_view kPasswdFile = "/etc/passwd";
// The Docker client's per-registry TLS directories ("<dir><host>/ca.crt").
inline constexpr std::string_view kDockerCertsDir = "/etc/docker/certs.d/";

// Installed scripts and templates.
inline constexpr std::string_view kSupportDir = "/usr/local/share/kubeadm/corvane/";
// Network manifests, image archives and addon templates.
inline constexpr std::string_view kAddonTemplateDir = "/usr/local/share/kubeadm/";
inline constexpr std::string_view kAddonDir = "/usr/local/share/kubeadm/addons";
// This node's copy of the cluster description and its generated files.
inline constexpr std::string_view kRunDir = "/usr/local/share/kubeadm/run/kubeadm/";
// Every master's rendered files (first master only).
inline constexpr std::string_view kRunConfigDir = "/usr/local/share/kubeadm/run/kubeadm/configs/";
// Where restore unpacks archives: each restore in a fresh "restore-XXXXXX/" of its own there, under the
// lock "restore.lock" (recovery/restore_workspace.hpp).
inline constexpr std::string_view kExtractDir = "/tmp/.kubeadm/";

inline constexpr std::string_view kKubernetesDir = "/etc/kubernetes/";
inline constexpr std::string_view kAdminConf = "/etc/kubernetes/admin.conf";
// Written by the environment script on some hosts; preferred over admin.conf where present.
inline constexpr std::string_view kAdminOrigConf = "/etc/kubernetes/admin-orig.conf";
inline constexpr std::string_view kKubeletConf = "/etc/kubernetes/kubelet.conf";
// The cluster's certificate authorities and service-account keys.
inline constexpr std::string_view kPkiDir = "/etc/kubernetes/pki/";
// The kubelet's environment file; when absent, the kubelet takes a systemd drop-in instead.
inline constexpr std::string_view kKubeletSysconfig = "/etc/sysconfig/kubelet";
inline constexpr std::string_view kEtcdPkiDir = "/etc/kubernetes/pki/etcd/";
inline constexpr std::string_view kEtcdManifest = "/etc/kubernetes/manifests/etcd.yaml";
inline constexpr std::string_view kEtcdServerCert = "/etc/kubernetes/pki/etcd/server.crt";
inline constexpr std::string_view kEtcdServerKey = "/etc/kubernetes/pki/etcd/server.key";
inline constexpr std::string_view kEtcdCA = "/etc/kubernetes/pki/etcd/ca.crt";
inline constexpr std::string_view kEtcdDataDir = "/var/lib/etcd";
// The cluster's certificate authorities, each the one its certificates are checked against: the main
// CA, etcd's (kEtcdCA) and the front proxy's.
inline constexpr std::string_view kClusterCA = "/etc/kubernetes/pki/ca.crt";
inline constexpr std::string_view kFrontProxyCA = "/etc/kubernetes/pki/front-proxy-ca.crt";
// The API server's client certificate towards etcd, signed by etcd's CA although it lies beside the others.
inline constexpr std::string_view kApiserverEtcdClientCert = "/etc/kubernetes/pki/apiserver-etcd-client.crt";
// kubeadm's kubeconfigs of the control plane besides admin.conf and kubelet.conf.
inline constexpr std::string_view kControllerManagerConf = "/etc/kubernetes/controller-manager.conf";
inline constexpr std::string_view kSchedulerConf = "/etc/kubernetes/scheduler.conf";
// The kubelet's rotated client certificate and key in one file (a link to the newest).
inline constexpr std::string_view kKubeletClientCurrent = "/var/lib/kubelet/pki/kubelet-client-current.pem";
// The cluster string of a 1.12 cluster, in the run directory.
inline constexpr std::string_view kEtcdClustersFile = "/usr/local/share/kubeadm/run/kubeadm/etcd-clusters";
// Where the snapshot that rebuilds a member lies when no restore directory is named: what etcd-extract.sh
// and "etcd fullrestore" fall back to when called without one (as an older peer calls them). A restore
// itself keeps it in its own directory, "etcd/etcd-snap.db" there.
inline constexpr std::string_view kRestoreSnapshot = "/tmp/.kubeadm/etcd/etcd-snap.db";
inline constexpr std::string_view kKeepalivedDir = "/etc/keepalived/";
// What a teardown removes besides kubeadm's own state.
inline constexpr std::string_view kCniStateDir = "/var/lib/cni";
inline constexpr std::string_view kKubernetesConfDir = "/etc/kubernetes";
// This node's copy of the cluster description, read by teardown for the virtual IP.
inline constexpr std::string_view kRunHaConfig = "/usr/local/share/kubeadm/run/kubeadm/ha.yaml";
// The static pod manifests a joined worker keeps.
inline constexpr std::string_view kManifestsDir = "/etc/kubernetes/manifests";
// The kubelet's systemd drop-in directory (used when the node has no kubelet sysconfig file).
inline constexpr std::string_view kKubeletDropInDir = "/etc/systemd/system/kubelet.service.d/";
inline constexpr std::string_view kIpBinary = "/sbin/ip";
inline constexpr std::string_view kRegistryScript = "/usr/bin/kubeadm-registry.sh";
inline constexpr std::string_view kSysctlK8sConf = "/etc/sysctl.d/k8s.conf";
// Host tools the node checks run by their full path.
inline constexpr std::string_view kIptablesBinary = "/sbin/iptables";
inline constexpr std::string_view kSysctlBinary = "/sbin/sysctl";

}  // namespace corvane::paths
