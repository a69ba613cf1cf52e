#!/usr/bin/env bash
# Start-up time of the self-contained executable against the developer (dynamic) build, in one run:
# `corvane image v1.12.10` and the usage text, each timed by hyperfine (no shell in between), then the
# ratio static/dynamic of the mean times. Runs in a private mount namespace with a scratch /var/log, so
# the machine's log is untouched.
# Usage: bench/startup/run.sh STATIC_BINARY DYNAMIC_BINARY [RUNS]
set -euo pipefail
static=$(realpath "${1:?usage: run.sh STATIC_BINARY DYNAMIC_BINARY [RUNS]}")
dynamic=$(realpath "${2:?usage: run.sh STATIC_BINARY DYNAMIC_BINARY [RUNS]}")
runs=${3:-200}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# shellcheck disable=SC2016 # the script expands its own arguments
unshare --mount --propagation private -- /bin/sh -c '
  set -e
  mount -t tmpfs tmpfs /var/log
  s=$1; d=$2; runs=$3; out=$4
  # The usage text ends with status 1: hyperfine is told to accept it.
  hyperfine -N -i --warmup 20 --runs "$runs" --export-json "$out/usage.json" "$s" "$d" >/dev/null
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$out/image.json" "$s image v1.12.10" "$d image v1.12.10" >/dev/null
' bench "$static" "$dynamic" "$runs" "$out"

for what in image usage; do
  jq -r --arg what "$what" '
    .results as $r
    | "\($what): static \($r[0].mean * 1000 | . * 100 | round / 100) ms, dynamic \($r[1].mean * 1000 | . * 100 | round / 100) ms, ratio static/dynamic \($r[0].mean / $r[1].mean | . * 1000 | round / 1000)"' \
    "$out/$what.json"
done
strip -o "$out/stripped" "$static"
echo "static binary size: $(stat -c %s "$static") bytes not stripped, $(stat -c %s "$out/stripped") bytes stripped"
