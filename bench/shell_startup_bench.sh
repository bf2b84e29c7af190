#!/usr/bin/env bash
# Window start-up and bridge throughput under Xvfb.
#  - start-up: from launching the program to the page's first invoke answered, median of RUNS
#    (default 10) starts against an existing data directory, plus the very first start;
#  - throughput: invoke round trips per second from the page (sequential main-thread and pool
#    commands, and 20,000 calls in flight at once).
# Usage: bench/shell_startup_bench.sh [path/to/quorvanta]   (results: build/bench-results/)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-${QV_BIN:-build/dev/src/quorvanta}}
bin=$(realpath "$bin")
runs=${RUNS:-10}
if [ -z "${QV_BENCH_UNDER_XVFB:-}" ]; then
  QV_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$bin"
fi
out=build/bench-results
mkdir -p "$out"
data=$(mktemp -d /tmp/qv-shell-bench-XXXXXX)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME=$data

start_once() {
  local t0 line t1
  t0=$(date +%s%N)
  line=$(QV_SHELL_PROBE=startup timeout 30 "$bin" 2>/dev/null | grep -m1 '^qv-probe first-answer' || true)
  [ -n "$line" ] || { echo "no answer from $bin" >&2; return 1; }
  t1=${line##*realtime_ns=}
  echo $(( (t1 - t0) / 1000000 ))
}

first=$(start_once)
times=()
for _ in $(seq "$runs"); do times+=("$(start_once)"); sleep 0.2; done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}')
tp=$(QV_SHELL_PROBE=throughput timeout 120 "$bin" 2>/dev/null | grep -m1 '^qv-probe throughput' | sed 's/^qv-probe throughput //')

printf 'shell start-up to first invoke answered: median %s ms of %s runs (all: %s); first start (new data dir): %s ms\n' \
  "$median" "$runs" "$(echo $sorted | tr ' ' ',')" "$first" | tee "$out/shell_startup_bench.txt"
printf 'bridge round trips per second: %s\n' "$tp" | tee -a "$out/shell_startup_bench.txt"
