#!/bin/sh
# Takes the etcd snapshot out of a restore archive (the first argument) and leaves it at
# DIR/etcd/etcd-snap.db, DIR being the restore's own directory under /tmp/.kubeadm: the second argument,
# or else the environment variable CORVANE_RESTORE_DIR (which is how a restore hands it to other masters:
# a copy of this script that predates it takes one argument only and ignores the variable). Without
# either, the snapshot goes to /tmp/.kubeadm/etcd/etcd-snap.db. The extraction directory is kept private
# to this user.
set -eu

EXTRACT_DIR=/tmp/.kubeadm

fail() {
  echo "etcd-extract.sh: $*" >&2
  exit 1
}

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -f "$1" ]; then
  fail "usage: etcd-extract.sh RESTORE-ARCHIVE [DIR]"
fi
archive=$1
dir=${2:-${CORVANE_RESTORE_DIR:-}}

if [ -L "$EXTRACT_DIR" ]; then
  fail "$EXTRACT_DIR is a symbolic link"
fi
if [ ! -d "$EXTRACT_DIR" ]; then
  (umask 077 && mkdir "$EXTRACT_DIR")
fi
[ "$(stat -c %u "$EXTRACT_DIR")" = "$(id -u)" ] || fail "$EXTRACT_DIR belongs to another user"
# Left by other work with a mode that lets others in: made private before the snapshot goes in.
chmod 700 "$EXTRACT_DIR"

if [ -z "$dir" ]; then
  dir=$EXTRACT_DIR
else
  dir=${dir%/}
  case "$dir" in
    "$EXTRACT_DIR"/*) ;;
    *) fail "$dir is not a directory under $EXTRACT_DIR" ;;
  esac
  case "$dir" in
    */../*|*/..|*/./*|*/.) fail "$dir is not a plain path" ;;
  esac
  if [ ! -d "$dir" ] || [ -L "$dir" ]; then fail "$dir is not a directory"; fi
  [ "$(stat -c %u "$dir")" = "$(id -u)" ] || fail "$dir belongs to another user"
fi
umask 077
mkdir -p "$dir/etcd"
[ ! -L "$dir/etcd" ] || fail "$dir/etcd is a symbolic link"

# Unpacked beside its final place and moved there in one step: a copy of this script left running by an
# earlier attempt can only ever leave a whole snapshot there too.
work=$(mktemp -d "$dir/etcd/.extract-XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -C "$work" --no-same-owner -xf "$archive" etcd/etcd-snap.db || fail "no etcd/etcd-snap.db in $archive"
snap=$work/etcd/etcd-snap.db
if [ ! -f "$snap" ] || [ -L "$snap" ]; then fail "etcd/etcd-snap.db in $archive is not a regular file"; fi
chmod 600 "$snap"
mv -f "$snap" "$dir/etcd/etcd-snap.db"
