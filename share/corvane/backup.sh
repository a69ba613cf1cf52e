#!/bin/sh
# Backs up this master into the backup directory given as the only argument:
#   DIR/backup-<address>-<seconds>.tar holding
#     kubeadm-<address>.tar     the run directory's files (ha.yaml, generated files) and "etcdname",
#                               the local etcd member's name from the manifest's --name= argument;
#     kubernetes-<address>.tar  /etc/kubernetes (pki/ca.crt included).
# The node's address is the first address in the run directory's ha.yaml, other than the cluster's
# virtual IP, that an interface of this machine holds; nothing has to be passed in.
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

if [ $# -ne 1 ] || [ -z "$1" ]; then
  fail "usage: backup.sh DIR"
fi
dir=$1

[ -f "$RUN_DIR/ha.yaml" ] || fail "$RUN_DIR/ha.yaml not found"
[ -f "$MANIFEST" ] || fail "$MANIFEST not found"

# Addresses held by this machine's interfaces, one per line.
local_addrs=$(ip -o -4 addr show | sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p')
vip=$(sed -n 's/^[[:space:]-]*vip:[[:space:]]*"\{0,1\}\([0-9.]*\)"\{0,1\}.*/\1/p' "$RUN_DIR/ha.yaml" | head -n 1)

addr=$(grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' "$RUN_DIR/ha.yaml" | while read -r candidate; do
  [ "$candidate" = "$vip" ] && continue
  if printf '%s\n' "$local_addrs" | grep -qxF "$candidate"; then
    echo "$candidate"
    break
  fi
done)
[ -n "$addr" ] || fail "no address of $RUN_DIR/ha.yaml belongs to this machine"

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
