#!/usr/bin/env bash
# Streams 1,000,000 rows x 10 columns from the fake Oracle client through the Oracle provider
# into JSON row batches (as JSON values, and as the row text of the open-table read), and runs `sqlite3 -json` over a file of the same rows, both writing to
# /dev/null; prints wall time and peak resident memory of each (/usr/bin/time -v), then the
# cancel latency against the fake's blocking statement.
#   bench/oracle_stream_vs_sqlite.sh [build-dir] [rows]
set -euo pipefail
BUILD=${1:-build/dev}
ROWS=${2:-1000000}
BENCH="$BUILD/bench/oracle_stream_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DQV_BUILD_BENCH=ON)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DB="$WORK/rows.db"
sqlite3 "$DB" "CREATE TABLE t AS WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < $ROWS)
  SELECT i + 1 AS id, 'name-' || i AS name, '2024-01-01 00:00:00.' || (i % 1000) AS created, i * 0.5 AS score,
         hex(i % 65536) AS tag, i || '.25' AS amount, 'note' AS note, '2023-12-31 00:00:00' AS day,
         0.25 AS ratio, 'X' AS code FROM c"
sqlite3 "$DB" "SELECT count(*) FROM t" >/dev/null

measure() {  # label, command...
  local label=$1; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$WORK/time.txt"
  printf '%-28s wall %-9s peak RSS %7d KB\n' "$label" \
    "$(grep 'Elapsed (wall clock)' "$WORK/time.txt" | awk '{print $NF}')" \
    "$(grep 'Maximum resident set size' "$WORK/time.txt" | awk '{print $NF}')"
}

for round in 1 2 3; do
  measure "oracle provider ($round)" "$BENCH" --stream-once "$ROWS"
  measure "oracle row text ($round)" "$BENCH" --stream-text-once "$ROWS"
  measure "sqlite3 -json ($round)" sqlite3 -json "$DB" "SELECT * FROM t"
done
measure "oracle provider, 100k rows" "$BENCH" --stream-once 100000
measure "oracle row text, 100k rows" "$BENCH" --stream-text-once 100000
"$BENCH" --cancel-latency 50
