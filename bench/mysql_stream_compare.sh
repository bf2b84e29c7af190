#!/usr/bin/env bash
# MariaDB streams against the server's own client.
#
# 1. Whole process (when qv-ipc is there): SELECT * of a stored 1,000,000-row x 10-column table
#    (int, bigint, decimal, varchar, datetime(6), tinyint(1), char(36), json, date, double)
#    streamed by `qv-ipc --serial` (connect, then db_queries_execute_stream) against
#    `mariadb --batch --quick` of the same statement, every output to /dev/null, rounds
#    interleaved (and the older build QV_IPC_BEFORE beside them when given); wall time and peak
#    memory of each (/usr/bin/time), median and spread, the machine's load. Then a digest of every
#    value qv-ipc streams against the client's output.
# 2. In process (when build/bench/bench/mysql_stream_bench is there): the provider's streamed read
#    of 1,000,000 generated rows into JSON batches against `mariadb --batch --quick -e` of the same
#    statement, and the cancel latency of SELECT SLEEP(60) (median_ms with its spread).
#
# Usage: bench/mysql_stream_compare.sh [bench build dir] [rounds]
#   QV_IPC=qv-ipc to time (build/dev/src/qv-ipc), QV_IPC_BEFORE=an older one to compare with,
#   QV_BENCH_MYSQL_DB=the benchmark's database (kept between runs; its table is made once).
# Needs the MariaDB test server (QV_TEST_MYSQL_* or /tmp/qv-test-servers/env), the mariadb client
# and python3. Timings never fail the script.
set -euo pipefail
BUILD=${1:-build/bench}
ROUNDS=${2:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN="$BUILD/bench/mysql_stream_bench"
ENV_FILE=${QV_TEST_ENV_FILE:-/tmp/qv-test-servers/env}
if [ -z "${QV_TEST_MYSQL_HOST:-}" ]; then
  [ -r "$ENV_FILE" ] || { echo "no test servers ($ENV_FILE); run scripts/test-servers.sh start" >&2; exit 1; }
  # shellcheck disable=SC1090
  set -a; . "$ENV_FILE"; set +a
fi
export QV_IPC=${QV_IPC:-build/dev/src/qv-ipc}
export MYSQL_PWD="$QV_TEST_MYSQL_PASSWORD"
CLIENT=(mariadb --no-defaults --skip-ssl -h "$QV_TEST_MYSQL_HOST" -P "$QV_TEST_MYSQL_PORT" -u "$QV_TEST_MYSQL_USER")
PY="python3 $HERE/ipc_bench.py"

# ---- 1. whole process ----
if [ -x "$QV_IPC" ]; then
  DB=${QV_BENCH_MYSQL_DB:-qv_bench_mysql_stream}
  WORK=$(mktemp -d /tmp/qv-mysql-stream.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  if ! "${CLIENT[@]}" -N -e "SELECT COUNT(*) FROM $DB.t" 2>/dev/null | grep -qx 1000000; then
    "${CLIENT[@]}" -e "CREATE DATABASE IF NOT EXISTS $DB; USE $DB; DROP TABLE IF EXISTS t;
      CREATE TABLE t (i INT, b BIGINT, n DECIMAL(14,4), t VARCHAR(32), ts DATETIME(6), f TINYINT(1), u CHAR(36),
        j JSON, d DATE, x DOUBLE);
      INSERT INTO t SELECT CAST(seq AS INT), CAST(seq AS SIGNED) * 1000, CAST(seq / 7 AS DECIMAL(14,4)), MD5(seq),
        TIMESTAMP('2024-01-01 00:00:00.000000') + INTERVAL seq SECOND, seq % 2 = 0,
        CONCAT_WS('-', SUBSTR(MD5(seq), 1, 8), SUBSTR(MD5(seq), 9, 4), SUBSTR(MD5(seq), 13, 4),
          SUBSTR(MD5(seq), 17, 4), SUBSTR(MD5(seq), 21, 12)),
        JSON_OBJECT('g', seq, 'k', 'v'), DATE('2024-01-01') + INTERVAL (seq % 1000) DAY, seq * 1.5e0
      FROM seq_1_to_1000000;"
  fi
  # Each build its own data directory: an older build need not read a newer store.
  BUILDS=(after)
  QV_IPC="$QV_IPC" $PY setup-mariadb "$WORK/after" "$DB"
  $PY requests "$WORK/after" mariadb stream > "$WORK/after.jsonl"
  if [ -n "${QV_IPC_BEFORE:-}" ]; then
    BUILDS=(before after)
    QV_IPC="$QV_IPC_BEFORE" $PY setup-mariadb "$WORK/before" "$DB"
    $PY requests "$WORK/before" mariadb stream > "$WORK/before.jsonl"
  fi
  "${CLIENT[@]}" -N -e "SELECT COUNT(*) FROM $DB.t" >/dev/null  # warm the server's buffers
  RESULTS=$WORK/rounds.txt
  : > "$RESULTS"
  . "$HERE/whole_process_rounds.sh"
  for round in $(seq "$ROUNDS"); do
    run mariadb-quick "${CLIENT[@]}" "$DB" --batch --quick -e "select * from t"
    for b in "${BUILDS[@]}"; do
      bin=$QV_IPC
      [ "$b" = before ] && bin=$QV_IPC_BEFORE
      run "qv-ipc-$b" sh -c "\"$bin\" --data-dir \"$WORK/$b\" --no-reveal-fallback --serial < \"$WORK/$b.jsonl\""
    done
    echo "round $round done" >&2
  done
  $PY rounds "$RESULTS" mariadb-quick
  "${CLIENT[@]}" "$DB" --batch --quick -N -e "select * from t" > "$WORK/client.tsv"
  $PY digest "$WORK/after" mariadb "$WORK/digest.txt"
  $PY cli-digest mariadb "$WORK/client.tsv"
  rm -f "$WORK/client.tsv"
fi

# ---- 2. in process ----
if [ -x "$BIN" ]; then
  ROWS=${ROWS:-1000000}
  SQL=$("$BIN" --print-sql "$ROWS")
  RUNS=${RUNS:-3}
  now_ms() { date +%s%3N; }
  echo "== mariadb --batch --quick -e (same statement, $ROWS rows) to /dev/null, $RUNS runs"
  cli_total=0
  for i in $(seq "$RUNS"); do
    t0=$(now_ms)
    "${CLIENT[@]}" "$QV_TEST_MYSQL_DATABASE" --batch --quick -e "$SQL" >/dev/null
    t1=$(now_ms)
    echo "  run $i: $((t1 - t0)) ms"
    cli_total=$((cli_total + t1 - t0))
  done
  cli_avg=$((cli_total / RUNS))
  echo "  mean: $cli_avg ms"
  echo "== provider stream into JSON batches, cancel latency"
  "$BIN" --benchmark_counters_tabular=true
  # max_rss_kib is the process peak after each run: the same figure after 100,000 and 1,000,000
  # rows shows that memory does not grow with the row count.
  echo "mariadb client mean for comparison: $cli_avg ms"
else
  echo "(no $BIN: the in-process part is skipped)"
fi
