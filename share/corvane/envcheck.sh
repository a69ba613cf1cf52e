#!/bin/sh
# Prepares this node for kubeadm: the kernel modules the pod network (and, with "ipvs", kube-proxy's
# IPVS mode) needs, the bridge and forwarding settings of /etc/sysctl.d/k8s.conf, and no swap.
# Prints "Successfully validated system settings" when the node is ready; any failure exits non-zero.
# Usage: envcheck.sh [ipvs]
set -eu

fail() {
  echo "envcheck: $*" >&2
  exit 1
}

modules="overlay br_netfilter"
if [ "${1:-}" = "ipvs" ]; then
  modules="$modules ip_vs ip_vs_rr ip_vs_wrr ip_vs_sh"
fi
for module in $modules; do
  modprobe "$module" || fail "cannot load kernel module $module"
done
if [ "${1:-}" = "ipvs" ]; then
  # Kernels from 4.19 on merged the IPv4 connection tracking module into nf_conntrack.
  modprobe nf_conntrack_ipv4 2>/dev/null || modprobe nf_conntrack || fail "cannot load kernel module nf_conntrack"
fi

if [ -f /etc/sysctl.d/k8s.conf ]; then
  sysctl -p /etc/sysctl.d/k8s.conf >/dev/null || fail "cannot apply /etc/sysctl.d/k8s.conf"
fi

swapoff -a || fail "cannot turn swap off"

echo "Successfully validated system settings"
