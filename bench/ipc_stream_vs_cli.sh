#!/usr/bin/env bash
# qv-ipc as a whole process against the engines' own clients on the same rows: SELECT * of a
# 1,000,000-row SQLite table against `sqlite3 -json`, and of pgbench_accounts (scale 10,
# 1,000,000 rows) against `psql -At`, every output to /dev/null, interleaved round by round;
# wall time and peak memory of each (/usr/bin/time), median and spread. Then, through qv-ipc:
# the time to the first rows event, a digest of every value against the clients' output, rows
# events and memory with the automatic limit off, the automatic limit of 500, a stream inside a
# session transaction, cancels in the middle of a stream, and a reader draining standard output
# at 1 MB/s; db_queries_execute of 100,000 rows. Timings never fail the script.
#   bench/ipc_stream_vs_cli.sh [release build dir] [rounds]    (QV_IPC_BEFORE=older qv-ipc to compare:
#   it runs beside the others in the whole-process rounds, with a data directory of its own;
#   QV_BENCH_WHOLE_ONLY=1 stops after those rounds)
# Needs the PostgreSQL test server (QV_TEST_PG_*), sqlite3, psql, python3; pgbench when present.
set -euo pipefail
BUILD=${1:-build/release}
ROUNDS=${2:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
export QV_IPC=${QV_IPC:-$BUILD/src/qv-ipc}
[ -x "$QV_IPC" ] || { echo "missing $QV_IPC (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
ENV_FILE=${QV_TEST_ENV_FILE:-/tmp/qv-test-servers/env}
if [ -z "${QV_TEST_PG_URL:-}" ]; then
  [ -r "$ENV_FILE" ] || { echo "no test servers ($ENV_FILE)" >&2; exit 1; }
  # shellcheck disable=SC1090
  set -a; . "$ENV_FILE"; set +a
fi
WORK=${QV_BENCH_DIR:-/tmp/qv-bench-stream}
export QV_BENCH_PG_DB=${QV_BENCH_PG_DB:-qv_bench_stream}
PG_ROOT=${QV_TEST_PG_URL%/*}
PG_URL=$PG_ROOT/$QV_BENCH_PG_DB
mkdir -p "$WORK"
DB=$WORK/t.db
PY="python3 $HERE/ipc_bench.py"

# ---- fixtures ----
# A file left by an interrupted run may lack the table: build it again.
if ! sqlite3 "$DB" "SELECT count(*) FROM t" 2>/dev/null | grep -qx 1000000; then
  rm -f "$DB"
  sqlite3 "$DB" "CREATE TABLE t (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, code TEXT);
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000)
    INSERT INTO t SELECT x, x % 1000, x * 0.25, 'item ' || x, printf('C%06d', x % 999983) FROM c;"
fi
if ! psql "$PG_ROOT/postgres" -X -At -c "SELECT 1 FROM pg_database WHERE datname = '$QV_BENCH_PG_DB'" | grep -q 1; then
  psql "$PG_ROOT/postgres" -X -q -c "CREATE DATABASE $QV_BENCH_PG_DB"
fi
if ! psql "$PG_URL" -X -At -c "SELECT count(*) FROM pgbench_accounts" 2>/dev/null | grep -qx 1000000; then
  PGBENCH=$(command -v pgbench || ls /usr/lib/postgresql/*/bin/pgbench 2>/dev/null | head -1 || true)
  if [ -n "$PGBENCH" ]; then
    "$PGBENCH" -i -s 10 -q "$PG_URL" >/dev/null 2>&1
  else
    # The same layout and rows as pgbench -i -s 10.
    psql "$PG_URL" -X -q -c "DROP TABLE IF EXISTS pgbench_accounts;
      CREATE TABLE pgbench_accounts (aid int NOT NULL PRIMARY KEY, bid int, abalance int, filler char(84));
      INSERT INTO pgbench_accounts SELECT a, (a - 1) / 100000 + 1, 0, '' FROM generate_series(1, 1000000) a;"
  fi
fi
# A fresh data directory each run: the stored connection follows the servers' current settings.
DATA=$WORK/data
rm -rf "$DATA"
$PY setup "$DATA" "$DB" "$QV_BENCH_PG_DB"
$PY requests "$DATA" sqlite stream > "$WORK/sqlite-stream.jsonl"
$PY requests "$DATA" postgres stream > "$WORK/pg-stream.jsonl"
if [ -n "${QV_IPC_BEFORE:-}" ]; then
  # An older build need not read a newer store: its own data directory.
  rm -rf "$DATA-before"
  QV_IPC="$QV_IPC_BEFORE" $PY setup "$DATA-before" "$DB" "$QV_BENCH_PG_DB"
  $PY requests "$DATA-before" sqlite stream > "$WORK/sqlite-stream-before.jsonl"
  $PY requests "$DATA-before" postgres stream > "$WORK/pg-stream-before.jsonl"
fi
# Warm the page caches so no side pays for the first read.
sqlite3 "$DB" "SELECT count(*) FROM t" >/dev/null
psql "$PG_URL" -X -At -c "SELECT count(*) FROM pgbench_accounts" >/dev/null

# ---- whole process, interleaved ----
RESULTS=$WORK/rounds.txt
: > "$RESULTS"
. "$HERE/whole_process_rounds.sh"
for round in $(seq "$ROUNDS"); do
  run sqlite3-json sqlite3 -json "$DB" "select * from t"
  run qv-ipc-sqlite sh -c "\"$QV_IPC\" --data-dir \"$DATA\" --no-reveal-fallback --serial < \"$WORK/sqlite-stream.jsonl\""
  if [ -n "${QV_IPC_BEFORE:-}" ]; then
    run before-sqlite sh -c "\"$QV_IPC_BEFORE\" --data-dir \"$DATA-before\" --no-reveal-fallback --serial < \"$WORK/sqlite-stream-before.jsonl\""
  fi
  run psql-At psql "$PG_URL" -X -At -c "select * from pgbench_accounts"
  run qv-ipc-postgres sh -c "\"$QV_IPC\" --data-dir \"$DATA\" --no-reveal-fallback --serial < \"$WORK/pg-stream.jsonl\""
  if [ -n "${QV_IPC_BEFORE:-}" ]; then
    run before-postgres sh -c "\"$QV_IPC_BEFORE\" --data-dir \"$DATA-before\" --no-reveal-fallback --serial < \"$WORK/pg-stream-before.jsonl\""
  fi
  echo "round $round done" >&2
done
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, rss = line.split()
    rows.setdefault(label, []).append((float(wall), int(rss)))
def show(label):
    walls = [w for w, _ in rows[label]]
    peaks = [r / 1024 for _, r in rows[label]]
    print(f"{label:16} wall median {statistics.median(walls):6.2f} s (min {min(walls):.2f}, max {max(walls):.2f}); "
          f"peak RSS median {statistics.median(peaks):6.1f} MiB (max {max(peaks):.1f})")
    return statistics.median(walls)
import os
print(f"{len(rows['sqlite3-json'])} interleaved rounds, 1,000,000 rows each, output to /dev/null; "
      f"load {os.getloadavg()[0]:.1f}")
for engine, client in (("sqlite", "sqlite3-json"), ("postgres", "psql-At")):
    a, b = show(client), show(f"qv-ipc-{engine}")
    print(f"  qv-ipc / {client} = {b / a:.2f}x")
    if f"before-{engine}" in rows:
        c = show(f"before-{engine}")
        print(f"  before / {client} = {c / a:.2f}x; qv-ipc / before = {b / c:.2f}x")
PY
[ -n "${QV_BENCH_WHOLE_ONLY:-}" ] && exit 0

# ---- through qv-ipc: first rows, digests, checks ----
$PY first-rows "$DATA" sqlite "$ROUNDS"
$PY first-rows "$DATA" postgres "$ROUNDS"
sqlite3 -json "$DB" "select * from t" > "$WORK/sqlite3.json"
psql "$PG_URL" -X -At -c "select * from pgbench_accounts" > "$WORK/psql.txt"
$PY digest "$DATA" sqlite "$WORK/digest-sqlite.txt"
$PY cli-digest sqlite "$WORK/sqlite3.json"
$PY digest "$DATA" postgres "$WORK/digest-pg.txt"
$PY cli-digest postgres "$WORK/psql.txt"
rm -f "$WORK/sqlite3.json" "$WORK/psql.txt"
$PY check "$DATA" sqlite
$PY check "$DATA" postgres
$PY slow-reader "$DATA" sqlite 20
$PY slow-reader "$DATA" postgres 20

# ---- db_queries_execute of 100,000 rows, automatic limit off ----
# QV_IPC_BEFORE names an older qv-ipc build to compare with (same data directory).
for engine in sqlite postgres; do
  if [ -n "${QV_IPC_BEFORE:-}" ]; then QV_IPC=$QV_IPC_BEFORE $PY execute "$DATA" "$engine" 100000 "$ROUNDS"; fi
  $PY execute "$DATA" "$engine" 100000 "$ROUNDS"
done

# ---- the same bytes as an older build, on 100,000 rows of every type ----
if [ -n "${QV_IPC_BEFORE:-}" ]; then
  sqlite3 "$DB" "DROP TABLE IF EXISTS every; CREATE TABLE every (i INTEGER, r REAL, t TEXT, b BLOB, n);
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000)
    INSERT INTO every SELECT x * 7919 - 50000000, x / 3.0, 'row \"' || x || char(9) || 'é' || char(10),
      randomblob(x % 7), CASE x % 4 WHEN 0 THEN NULL WHEN 1 THEN x WHEN 2 THEN x * 0.5 ELSE 'x' END FROM c;"
  psql "$PG_URL" -X -q -c "DROP TABLE IF EXISTS qv_every; DROP TYPE IF EXISTS qv_feel;
    CREATE TYPE qv_feel AS ENUM ('sad', 'happy');
    CREATE TABLE qv_every AS SELECT g, (g % 4000 * 7)::int2 AS i2, g::int8 * 1000003 AS i8, (g::int8 << 53) AS i8big,
      (g / 7.0)::numeric(14, 4) AS num, (g / 3.0)::float4 AS f4, (g / 3.0)::float8 AS f8, g % 2 = 0 AS b,
      E'tab\\t \"q\" \\u00e9 ' || g AS esc, md5(g::text)::uuid AS u, jsonb_build_object('g', g, 'k', ARRAY['v', NULL]) AS j,
      date '2020-01-01' + g % 3000 AS d, time '00:00:01.5' + g * interval '1 second' AS tm,
      timestamptz '2024-01-01 00:00:00+02' + g * interval '1 minute' AS tstz, decode(md5(g::text), 'hex') AS by,
      ARRAY[g, NULL, -g] AS arr, '1 day 02:00:00'::interval AS iv, '10.0.0.1/8'::inet AS ip, 'happy'::qv_feel AS e,
      CASE WHEN g % 3 = 0 THEN NULL ELSE g END AS maybe FROM generate_series(1, 100000) g;"
  $PY compare "$DATA" sqlite "$QV_IPC_BEFORE" "SELECT * FROM every LIMIT 100000"
  $PY compare "$DATA" postgres "$QV_IPC_BEFORE" "SELECT * FROM qv_every ORDER BY g LIMIT 100000"
fi
