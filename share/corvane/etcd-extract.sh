#!/bin/sh
# Takes the etcd snapshot out of a restore archive (the only argument) and leaves it at
# /tmp/.kubeadm/etcd/etcd-snap.db. The extraction directory is kept private to this user.
set -eu

EXTRACT_DIR=/tmp/.kubeadm
SNAPSHOT=$EXTRACT_DIR/etcd/etcd-snap.db

fail() {
  echo "etcd-extract.sh: $*" >&2
  exit 1
}

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  fail "usage: etcd-extract.sh RESTORE-ARCHIVE"
fi

if [ -L "$EXTRACT_DIR" ]; then
  fail "$EXTRACT_DIR is a symbolic link"
fi
if [ ! -d "$EXTRACT_DIR" ]; then
  (umask 077 && mkdir "$EXTRACT_DIR")
fi
[ "$(stat -c %u "$EXTRACT_DIR")" = "$(id -u)" ] || fail "$EXTRACT_DIR belongs to another user"
# Left by other work with a mode that lets others in: made private before the snapshot goes in.
chmod 700 "$EXTRACT_DIR"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xf "$1" etcd/etcd-snap.db || fail "no etcd/etcd-snap.db in $1"

mkdir -p "$EXTRACT_DIR/etcd"
rm -f "$SNAPSHOT"
cp "$work/etcd/etcd-snap.db" "$SNAPSHOT"
