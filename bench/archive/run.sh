#!/usr/bin/env bash
# Extraction benchmark: corvane's Untar against GNU tar and bsdtar on the same archives, in one run.
#   bench/archive/run.sh UNTAR_BENCH [runs]
# UNTAR_BENCH is the built driver (target bench_untar). Two archives are made once under $BENCH_DIR
# (default /tmp/corvane-bench-archive, about 3.5 GB with the unpacked copies): 20,000 small files
# (about 680 MB) and four 256 MiB files. Each tool unpacks each archive `runs` times (default 7, after
# one unmeasured warm-up), the tools taking turns so that disk and cache noise falls on all alike; every
# run starts in an empty directory after the previous output was removed and synced. Prints the median
# wall time and the peak memory of each tool, and corvane's time as a ratio of each other tool's.
# Goals: small files at most 0.8 of GNU tar's time, big files no slower than bsdtar, peak memory under
# 16 MB whatever the archive size.
set -euo pipefail
driver="$(realpath "${1:?usage: run.sh UNTAR_BENCH [runs]}")"
runs="${2:-7}"
dir="${BENCH_DIR:-/tmp/corvane-bench-archive}"
mkdir -p "$dir"
cd "$dir"
[ -f small.tar ] || "$driver" make-small small.tar
[ -f big.tar ] || "$driver" make-big big.tar

tools=(corvane gnu-tar bsdtar)
command_for() {  # tool archive
  case "$1" in
    corvane) echo "$driver extract $2 out" ;;
    gnu-tar) echo "tar -xf $2 -C out" ;;
    bsdtar) echo "bsdtar -xf $2 -C out" ;;
  esac
}

# One measured run: prints "seconds peak_kib".
measure() {
  rm -rf out
  mkdir out
  sync
  local start end
  start=$(date +%s%N)
  # shellcheck disable=SC2046
  /usr/bin/time -f %M -o mem.txt $(command_for "$1" "$2") > /dev/null
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(tail -n 1 mem.txt)"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
minimum() { sort -n | head -n 1; }

for archive in small big; do
  declare -A times=() mems=()
  for tool in "${tools[@]}"; do measure "$tool" "$archive.tar" > /dev/null; done
  for ((r = 0; r < runs; r++)); do
    for tool in "${tools[@]}"; do
      read -r us kib < <(measure "$tool" "$archive.tar")
      times[$tool]+="$us "
      mems[$tool]="$(( ${mems[$tool]:-0} > kib ? ${mems[$tool]:-0} : kib ))"
    done
  done
  rm -rf out mem.txt
  echo "== $archive.tar ($(du -m "$archive.tar" | cut -f1) MB), $runs runs each"
  declare -A med=() low=()
  for tool in "${tools[@]}"; do
    med[$tool]=$(tr ' ' '\n' <<< "${times[$tool]}" | grep . | median)
    low[$tool]=$(tr ' ' '\n' <<< "${times[$tool]}" | grep . | minimum)
    awk -v t="$tool" -v us="${med[$tool]}" -v lo="${low[$tool]}" -v kib="${mems[$tool]}" \
      'BEGIN {printf "%-8s median %7.3f s  fastest %7.3f s  peak %6.1f MB\n", t, us / 1e6, lo / 1e6, kib / 1024}'
  done
  for other in gnu-tar bsdtar; do
    awk -v o="$other" -v a="${med[corvane]}" -v b="${med[$other]}" -v la="${low[corvane]}" -v lb="${low[$other]}" \
      'BEGIN {printf "corvane / %-7s %.2f (fastest runs %.2f)\n", o, a / b, la / lb}'
  done
  unset times mems med low
done
