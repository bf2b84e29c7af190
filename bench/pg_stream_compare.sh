#!/usr/bin/env bash
# Times the provider's streamed read of 1,000,000 rows x 10 columns against `psql -At -c` of the
# same statement to /dev/null, in the same run, and the cancel latency of SELECT pg_sleep(60).
# Usage: bench/pg_stream_compare.sh [build dir]   (needs scripts/test-servers.sh start)
set -euo pipefail
BUILD=${1:-build/bench}
BIN="$BUILD/bench/pg_stream_bench"
ENV_FILE=${QV_TEST_ENV_FILE:-/tmp/qv-test-servers/env}
[ -x "$BIN" ] || { echo "missing $BIN (configure with -DQV_BUILD_BENCH=ON and build pg_stream_bench)" >&2; exit 1; }
if [ -z "${QV_TEST_PG_URL:-}" ]; then
  [ -r "$ENV_FILE" ] || { echo "no test servers ($ENV_FILE); run scripts/test-servers.sh start" >&2; exit 1; }
  # shellcheck disable=SC1090
  set -a; . "$ENV_FILE"; set +a
fi
ROWS=${ROWS:-1000000}
SQL=$("$BIN" --print-sql "$ROWS")
RUNS=${RUNS:-3}

now_ms() { date +%s%3N; }

echo "== psql -At -c (same statement, $ROWS rows) to /dev/null, $RUNS runs"
psql_total=0
for i in $(seq "$RUNS"); do
  t0=$(now_ms)
  PGCONNECT_TIMEOUT=10 psql "$QV_TEST_PG_URL" -X -At -c "$SQL" >/dev/null
  t1=$(now_ms)
  echo "  run $i: $((t1 - t0)) ms"
  psql_total=$((psql_total + t1 - t0))
done
psql_avg=$((psql_total / RUNS))
echo "  mean: $psql_avg ms"

echo "== provider stream (decode; decode + JSON text), cancel latency"
"$BIN" --benchmark_filter='BM_Stream|BM_Cancel' --benchmark_counters_tabular=true

# max_rss_kib is the process peak after each run: the same figure after 100,000 and 1,000,000
# rows shows that memory does not grow with the row count.
echo "psql mean for comparison: $psql_avg ms"
