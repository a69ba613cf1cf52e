#!/usr/bin/env bash
# Registry migration of one release (twelve images): `corvane registry` against the same work done with
# the docker command-line client (pull, tag, push per image), on the same engine and the same two
# registries, in the same run; and, for information, against `skopeo copy` registry to registry when it
# is installed. corvane pulls the next images while it pushes the current one; the others work one image
# at a time. Everything runs locally: a private dockerd and two docker-registry servers on 127.0.0.1.
#
# Usage (as root): bench/registry/run.sh <path to corvane> [release] [rounds] [payload MiB per image]
# With BEFORE=<path to another corvane> (an earlier build, say), that binary runs too, in the same rounds.
set -euo pipefail

BIN=$(realpath "$1")
BEFORE_BIN=${BEFORE:+$(realpath "$BEFORE")}
REL=${2:-v1.13.12}
ROUNDS=${3:-3}
PAYLOAD_MIB=${4:-8}
DOCKER=/usr/bin/docker

W=$(mktemp -d /run/corvane-bench-registry-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  sleep 2
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT

# A server in its own process group (setsid), so cleanup stops it with everything it started.
start() { local log=$1; shift; setsid "$@" >"$log" 2>&1 & PIDS+=($!); LAST=$!; }

mkdir -p "$W/data" "$W/exec" "$W/bin" "$W/rootfs/bin"
start "$W/dockerd.log" unshare --mount --propagation private -- /usr/sbin/dockerd \
  --data-root="$W/data" --exec-root="$W/exec" --pidfile="$W/docker.pid" --host="unix://$W/docker.sock" \
  --bridge=none --iptables=false --ip6tables=false --ip-masq=false
export DOCKER_HOST="unix://$W/docker.sock" DOCKER_CONFIG="$W/cli"
for _ in $(seq 100); do $DOCKER version >/dev/null 2>&1 && break; sleep 0.2; done
$DOCKER version >/dev/null

# Starts a registry with fresh storage named $1 and sets REG_ADDR (127.0.0.1:PORT) and REG_PID.
registry() {
  local name=$1
  rm -rf "$W/reg-$name"; mkdir -p "$W/reg-$name"
  printf 'version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:0\n' \
    "$W/reg-$name/data" >"$W/reg-$name/config.yml"
  start "$W/reg-$name/log" /usr/bin/docker-registry serve "$W/reg-$name/config.yml"
  REG_PID=$LAST
  for _ in $(seq 100); do
    REG_ADDR=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$W/reg-$name/log" | head -1 | sed 's/listening on //') || true
    [ -n "$REG_ADDR" ] && return 0
    sleep 0.1
  done
  echo "registry $name did not start" >&2; cat "$W/reg-$name/log" >&2; return 1
}
registry src; SRC=$REG_ADDR

# The release's images, as the catalogue lists them, plus the controller manager (same tag as the
# API server).
mapfile -t IMAGES < <("$BIN" image "$REL" 2>/dev/null | grep -E '^[a-z0-9-]+:[^ ]+$')
API_TAG=$(printf '%s\n' "${IMAGES[@]}" | sed -n 's/^kube-apiserver://p')
printf '%s\n' "${IMAGES[@]}" | grep -q '^kube-controller-manager:' || IMAGES+=("kube-controller-manager:$API_TAG")
[ "${#IMAGES[@]}" -gt 0 ] || { echo "no images for $REL" >&2; exit 1; }

# Distinct images: busybox plus an incompressible payload, imported offline and pushed to the source.
cp /bin/busybox "$W/rootfs/bin/busybox"
for img in "${IMAGES[@]}" pause:3.1; do
  head -c "$((PAYLOAD_MIB * 1024 * 1024))" /dev/urandom >"$W/rootfs/payload"
  echo "$img" >"$W/rootfs/component"
  tar -C "$W/rootfs" -cf "$W/rootfs.tar" .
  $DOCKER import "$W/rootfs.tar" "$SRC/k8s/$img" >/dev/null
  $DOCKER push "$SRC/k8s/$img" >/dev/null
done

# The docker check of the node suite asks systemctl; this host runs no service manager.
cat >"$W/bin/systemctl" <<'STANDIN'
#!/bin/sh
printf 'ActiveState=active\nUnitFileState=enabled\nLoadState=loaded\nSubState=running\n'
STANDIN
chmod 0755 "$W/bin/systemctl"

# Each measured run starts with an empty destination registry and, but for the pushes-only run, an
# empty local store.
fresh_destination() {
  [ -n "${DST_PID:-}" ] && { kill -TERM -- "-$DST_PID" 2>/dev/null || true; wait "$DST_PID" 2>/dev/null || true; }
  registry dst; DST=$REG_ADDR; DST_PID=$REG_PID
}
fresh() {
  fresh_destination
  $DOCKER image ls -q | sort -u | xargs -r $DOCKER rmi -f >/dev/null
}
now() { date +%s.%N; }

# Runs the corvane binary $1 (default: the one measured).
run_corvane() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs tmpfs /var/log && PATH="$0:$PATH" exec "$1" registry --to "$2" --from "$3" --version "$4"' \
    "$W/bin" "${1:-$BIN}" "$DST/mirror" "$SRC/k8s" "$REL" >"$W/corvane.out" 2>&1
}
run_before() { run_corvane "$BEFORE_BIN"; }
# corvane again right after its own run, with every image still in the local store: nothing is pulled,
# so this is the tags and pushes alone, one after another: the least time that any overlap of the pulls
# with the pushes can reach.
run_pushes() { run_corvane; }
run_cli() {
  for img in "${IMAGES[@]}"; do
    $DOCKER pull -q "$SRC/k8s/$img" >/dev/null
    $DOCKER tag "$SRC/k8s/$img" "$DST/mirror/$img"
    $DOCKER push "$DST/mirror/$img" >/dev/null
  done
}
run_skopeo() {
  for img in "${IMAGES[@]}"; do
    skopeo copy -q --src-tls-verify=false --dest-tls-verify=false "docker://$SRC/k8s/$img" "docker://$DST/mirror/$img"
  done
}
verify() {
  for img in "${IMAGES[@]}"; do
    curl -sf "http://$DST/v2/mirror/${img%%:*}/tags/list" | grep -q "\"${img#*:}\"" || { echo "missing $img after $1" >&2; return 1; }
  done
}

declare -A TIMES LAST
RATIOS=""
BEFORE_RATIOS=""
for round in $(seq "$ROUNDS"); do
  tools=(corvane pushes cli)
  # The earlier binary runs last in odd rounds and first in even ones, so neither gains from its place.
  if [ -n "$BEFORE_BIN" ]; then
    if [ $((round % 2)) -eq 1 ]; then tools+=(before); else tools=(before "${tools[@]}"); fi
  fi
  command -v skopeo >/dev/null && tools+=(skopeo)
  for tool in "${tools[@]}"; do
    if [ "$tool" = pushes ]; then fresh_destination; else fresh; fi
    t0=$(now)
    if ! "run_$tool"; then echo "$tool failed:" >&2; cat "$W/corvane.out" >&2 2>/dev/null || true; exit 1; fi
    t1=$(now)
    verify "$tool"
    LAST[$tool]=$(echo "$t1 - $t0" | bc -l)
    TIMES[$tool]+="${LAST[$tool]} "
  done
  # The two tools of one round ran back to back under the same load: their ratio is steadier than the
  # ratio of medians when the machine is busy.
  RATIOS+="$(echo "${LAST[corvane]} / ${LAST[cli]}" | bc -l) "
  [ -n "$BEFORE_BIN" ] && BEFORE_RATIOS+="$(echo "${LAST[before]} / ${LAST[cli]}" | bc -l) "
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
C=$(echo "${TIMES[corvane]}" | median)
L=$(echo "${TIMES[cli]}" | median)
echo "release $REL, ${#IMAGES[@]} images of ~${PAYLOAD_MIB} MiB, $ROUNDS rounds (median seconds)"
printf 'corvane registry      %8.2f s   runs: %s\n' "$C" "${TIMES[corvane]}"
printf 'docker pull/tag/push  %8.2f s   runs: %s\n' "$L" "${TIMES[cli]}"
printf 'ratio corvane/docker  %8.2f   (of the medians; target: <= 0.50)\n' "$(echo "$C / $L" | bc -l)"
P=$(echo "${TIMES[pushes]}" | median)
printf 'pushes alone          %8.2f s   ratio to docker %.2f: the floor of overlapping pulls with pushes\n' "$P" \
  "$(echo "$P / $L" | bc -l)"
R=$(echo "$RATIOS" | median)
RMIN=$(echo "$RATIOS" | tr ' ' '\n' | grep -v '^$' | sort -g | head -1)
RMAX=$(echo "$RATIOS" | tr ' ' '\n' | grep -v '^$' | sort -g | tail -1)
printf 'ratio per round       %8.2f   (median; %.2f to %.2f over %s rounds)\n' "$R" "$RMIN" "$RMAX" "$ROUNDS"
if [ -n "$BEFORE_BIN" ]; then
  B=$(echo "${TIMES[before]}" | median)
  printf 'before (%s) %8.2f s   runs: %s\n' "$BEFORE_BIN" "$B" "${TIMES[before]}"
  printf 'ratio before/docker   %8.2f   (median per round; of the medians %.2f)\n' \
    "$(echo "$BEFORE_RATIOS" | median)" "$(echo "$B / $L" | bc -l)"
fi
if [ -n "${TIMES[skopeo]:-}" ]; then
  S=$(echo "${TIMES[skopeo]}" | median)
  printf 'skopeo copy           %8.2f s   ratio corvane/skopeo %.2f (information)\n' "$S" "$(echo "$C / $S" | bc -l)"
else
  echo "skopeo is not installed: not measured"
fi
