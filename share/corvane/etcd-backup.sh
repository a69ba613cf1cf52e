#!/bin/sh
# Builds the restore archive from a backup directory (the only argument): every master's
# backup-<address>-<seconds>.tar found there and the etcd snapshot, as etcd/etcd-snap.db, and last the
# backup's manifest.json when the directory holds one, packed into <DIR>.tar.part next to the directory. Prints that path. The backup command checks the archive and only
# then renames it to <DIR>.tar, so that name only ever holds an archive that passed the check.
set -eu
# Backups hold keys and the cluster database: readable by root only.
umask 077

SNAPSHOT=/var/lib/etcd/etcd-snap.db

fail() {
  echo "etcd-backup.sh: $*" >&2
  exit 1
}

if [ $# -ne 1 ] || [ -z "$1" ]; then
  fail "usage: etcd-backup.sh DIR"
fi
dir=${1%/}
[ -d "$dir" ] || fail "$dir is not a directory"
[ -f "$SNAPSHOT" ] || fail "$SNAPSHOT not found"

set --
for f in "$dir"/backup-*.tar; do
  [ -f "$f" ] && set -- "$@" "${f##*/}"
done
[ $# -gt 0 ] || fail "no backup-*.tar in $dir"

# The archive holds the directory etcd/ and in it the snapshot, etcd/etcd-snap.db, as every restore reads
# it. The directory entry comes from an empty directory; the snapshot is packed from where it lies,
# without a copy: --transform (GNU tar 1.20 and later) renames that one member, as no other is called
# etcd-snap.db, and --mode keeps it readable by root only, as a copy made under umask 077 would be.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/etcd"

out="$dir.tar.part"
rm -f "$out"
set -- -C "$dir" "$@" -C "$work" etcd -C "${SNAPSHOT%/*}" "${SNAPSHOT##*/}"
if [ -f "$dir/manifest.json" ]; then
  set -- "$@" -C "$dir" manifest.json
fi
tar -cf "$out" --transform='s,^etcd-snap\.db$,etcd/etcd-snap.db,' --mode=go-rwx "$@"
echo "$out"
