#!/usr/bin/env bash
# schemas_refresh over the fake Oracle dictionary (2,000 and 4,000 tables x 20 columns, one
# foreign key per table) against `jq -c .` re-encoding the same schema document, in one run.
#   bench/oracle_schemas_vs_jq.sh [build-dir] [rounds]
set -euo pipefail
BUILD=${1:-build/dev}
ROUNDS=${2:-7}
BENCH="$BUILD/bench/oracle_schemas_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DQV_BUILD_BENCH=ON)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

jq_median() {  # document, rounds: median wall milliseconds of jq -c . over it
  local doc=$1 n=$2 times=()
  for _ in $(seq "$n"); do
    local start end
    start=$(date +%s%N)
    jq -c . "$doc" >/dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}

for tables in 2000 4000; do
  "$BENCH" "$tables" "$ROUNDS" "$WORK/schema-$tables.json"
  echo "  jq -c . of the same document: median $(jq_median "$WORK/schema-$tables.json" "$ROUNDS") ms"
done
