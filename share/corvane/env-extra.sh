#!/bin/sh
# Last adjustments on a master once it runs: root's kubectl uses the cluster's administrator
# kubeconfig.
set -eu

admin=/etc/kubernetes/admin.conf
[ -f "$admin" ] || { echo "env-extra: $admin is missing" >&2; exit 1; }

home=${HOME:-/root}
mkdir -p "$home/.kube"
cp "$admin" "$home/.kube/config"
chmod 0600 "$home/.kube/config"
