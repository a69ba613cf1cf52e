#!/bin/sh
# Makes this node a control-plane member of a 1.12 cluster from what the first master sent to this
# run directory: its kubeadm configuration ("kubeadm-config-<address>") and the cluster's certificate
# authorities and keys (already under /etc/kubernetes/pki). Its etcd member has been added to the
# cluster before this runs, so the local etcd joins the existing cluster.
set -eu

dir=$(dirname "$0")
config=""
for f in "$dir"/kubeadm-config-*; do
  [ -f "$f" ] || continue
  [ -z "$config" ] || { echo "kubeadm-start-remote: more than one kubeadm configuration in $dir" >&2; exit 1; }
  config=$f
done
[ -n "$config" ] || { echo "kubeadm-start-remote: no kubeadm configuration in $dir" >&2; exit 1; }

phase() {
  echo "kubeadm alpha phase $*"
  kubeadm alpha phase "$@" --config "$config"
}

phase certs all
phase kubelet config write-to-disk
phase kubelet write-env-file
phase kubeconfig kubelet
systemctl daemon-reload
systemctl restart kubelet
phase etcd local
phase kubeconfig all
phase controlplane all
phase mark-master
