#!/usr/bin/env bash
# Streams the same 1,000,000-row x 5-column table with the SQLite provider (into JSON row
# batches) and with `sqlite3 -json`, both writing to /dev/null, and prints wall time and peak
# resident memory of each, measured by /usr/bin/time -v in the same run.
#   bench/sqlite_stream_vs_cli.sh [build-dir] [rows]
set -euo pipefail
BUILD=${1:-build/dev}
ROWS=${2:-1000000}
BENCH="$BUILD/bench/sqlite_stream_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DQV_BUILD_BENCH=ON)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 not installed" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DB="$WORK/items.db"
QUERY="SELECT id, qty, price, name, code FROM items"
"$BENCH" --make-db "$DB" "$ROWS"
# Warm the page cache so neither side pays for the first read.
sqlite3 "$DB" "SELECT count(*) FROM items" >/dev/null

measure() {  # label, command...
  local label=$1; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$WORK/time.txt"
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$WORK/time.txt" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$WORK/time.txt" | awk '{print $NF}')
  printf '%-26s wall %-9s peak RSS %6d KB\n' "$label" "$wall" "$rss"
}

echo "rows: $ROWS"
for round in 1 2 3; do
  measure "provider stream ($round)" "$BENCH" --stream-once "$DB" "$QUERY"
  measure "sqlite3 -json ($round)" sqlite3 -json "$DB" "$QUERY"
done
