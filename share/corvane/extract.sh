#!/bin/sh
# Puts one master's files back from its backup-<address>-<seconds>.tar (the only argument):
# /etc/kubernetes from kubernetes-<address>.tar and the run directory (ha.yaml included) from
# kubeadm-<address>.tar.
set -eu

RUN_DIR=/usr/local/share/kubeadm/run/kubeadm
KUBE_DIR=/etc/kubernetes

fail() {
  echo "extract.sh: $*" >&2
  exit 1
}

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  fail "usage: extract.sh NODE-ARCHIVE"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xf "$1"

set -- "$work"/kubeadm-*.tar
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  fail "the archive must hold exactly one kubeadm-<address>.tar"
fi
addr=${1##*/kubeadm-}
addr=${addr%.tar}
[ -f "$work/kubernetes-$addr.tar" ] || fail "kubernetes-$addr.tar missing from the archive"

mkdir -p "$KUBE_DIR" "$RUN_DIR"
tar -C "$KUBE_DIR" --no-same-owner -xf "$work/kubernetes-$addr.tar"
tar -C "$RUN_DIR" --no-same-owner -xf "$work/kubeadm-$addr.tar"
