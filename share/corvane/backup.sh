#!/bin/sh
# Backs up this master into the backup directory DIR, the first argument:
#   DIR/backup-<address>-<seconds>.tar holding
#     kubeadm-<address>.tar     the run directory's files (ha.yaml, generated files) and "etcdname",
#                               the local etcd member's name from the manifest's --name= argument;
#     kubernetes-<address>.tar  /etc/kubernetes (pki/ca.crt included).
# ADDRESS, the second argument, is this node's address as the cluster description lists it: corvane
# works it out (the listed node an interface of this machine holds) and passes it in.
set -eu
# Backups hold keys and the cluster database: readable by root only.
umask 077

RUN_DIR=/usr/local/share/kubeadm/run/kubeadm
KUBE_DIR=/etc/kubernetes
MANIFEST=/etc/kubernetes/manifests/etcd.yaml

fail() {
  echo "backup.sh: $*" >&2
  exit 1
}

if [ $# -ne 2 ] || [ -z "$1" ] || [ -z "$2" ]; then
  fail "usage: backup.sh DIR ADDRESS"
fi
dir=$1
addr=$2
# The address names the archives: one path component, no "-" (restores split the name on it).
case "$addr" in
  */*|*-*|.|..) fail "$addr is not an address" ;;
esac

[ -f "$MANIFEST" ] || fail "$MANIFEST not found"

name=$(sed -n 's/.*--name=\([^[:space:]"]*\).*/\1/p' "$MANIFEST" | head -n 1)
[ -n "$name" ] || fail "no --name= argument in $MANIFEST"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' "$name" > "$work/etcdname"

tar -cf "$work/kubeadm-$addr.tar" -C "$RUN_DIR" --exclude=./etcdname . -C "$work" etcdname
tar -cf "$work/kubernetes-$addr.tar" -C "$KUBE_DIR" .

mkdir -p "$dir"
out="$dir/backup-$addr-$(date +%s).tar"
tar -cf "$out.part" -C "$work" "kubeadm-$addr.tar" "kubernetes-$addr.tar"
mv "$out.part" "$out"
echo "$out"
