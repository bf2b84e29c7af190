#!/usr/bin/env bash
# The Oracle logical dump against plain file copies on the same disk, same run:
#   1. the dump writer fed by the fake client's connection thread (<rows> rows x 10 columns,
#      5,000,000 by default) vs `cat` copying a file of the same size, and `cat` followed by a
#      sync of the copy (the dump is synced once at its end);
#   2. the restore's check pass over a dump of about 1 GB vs `wc -l` on the same file, with the
#      peak memory of the check pass over dumps of two sizes.
# Prints wall time, throughput and peak resident memory (/usr/bin/time -v) of each.
#   bench/oracle_dump_vs_cat.sh [build-dir] [rows] [work-dir]
set -euo pipefail
BUILD=${1:-build/dev}
ROWS=${2:-5000000}
WORK=$(mktemp -d "${3:-/tmp}/oraclebk-XXXXXX")
BENCH="$BUILD/bench/oracle_dump_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DQV_BUILD_BENCH=ON)" >&2; exit 1; }
trap 'rm -rf "$WORK"' EXIT

measure() {  # label, bytes, command... (output to the file named by OUT, or /dev/null)
  local label=$1 bytes=$2; shift 2
  /usr/bin/time -v "$@" >"${OUT:-/dev/null}" 2>"$WORK/time.txt"
  local wall secs
  wall=$(grep 'Elapsed (wall clock)' "$WORK/time.txt" | awk '{print $NF}')
  secs=$(echo "$wall" | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  printf '%-34s wall %8.2f s  %8.1f MB/s  peak RSS %7d KB\n' "$label" "$secs" \
    "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { print (s > 0 ? b / s / 1e6 : 0) }')" \
    "$(grep 'Maximum resident set size' "$WORK/time.txt" | awk '{print $NF}')"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for round in 1 2; do
  rm -f "$WORK/dump.sql" "$WORK/copy.sql"
  OUT="$WORK/dump.out" measure "dump writer, $ROWS rows ($round)" 0 "$BENCH" --dump "$ROWS" "$WORK/dump.sql"
  cat "$WORK/dump.out"
  BYTES=$(stat -c %s "$WORK/dump.sql")
  OUT="$WORK/copy.sql" measure "cat of $BYTES bytes ($round)" "$BYTES" cat "$WORK/dump.sql"
  rm -f "$WORK/copy.sql"
  # The dump is synced to disk once at its end; the same for the copy.
  measure "cat + sync of the copy ($round)" "$BYTES" sh -c 'cat "$1" > "$2" && sync "$2"' sh "$WORK/dump.sql" "$WORK/copy.sql"
  rm -f "$WORK/copy.sql"
  sync
done
rm -f "$WORK/copy.sql"

# A dump of about 1 GB: the rows that make 1e9 bytes at this dump's row size.
ROWS_1G=$(awk -v b="$BYTES" -v r="$ROWS" 'BEGIN { printf "%d", 1e9 / (b / r) }')
rm -f "$WORK/dump.sql"
"$BENCH" --dump "$ROWS_1G" "$WORK/big.sql" >/dev/null
BIG=$(stat -c %s "$WORK/big.sql")
"$BENCH" --dump 100000 "$WORK/small.sql" >/dev/null
SMALL=$(stat -c %s "$WORK/small.sql")
cat "$WORK/big.sql" >/dev/null  # in the page cache for both readers
for round in 1 2 3; do
  measure "check pass, $BIG bytes ($round)" "$BIG" "$BENCH" --check "$WORK/big.sql"
  measure "wc -l, $BIG bytes ($round)" "$BIG" wc -l "$WORK/big.sql"
done
measure "check pass, $SMALL bytes" "$SMALL" "$BENCH" --check "$WORK/small.sql"
