#!/usr/bin/env bash
# Times the provider's streamed read of 1,000,000 rows x 10 columns into JSON batches against
# `mariadb --batch --quick -e` of the same statement to /dev/null, in the same run, and the
# cancel latency of SELECT SLEEP(60) (median_ms with its spread: p10, p90, min, max).
# Usage: bench/mysql_stream_compare.sh [build dir]   (needs scripts/test-servers.sh start)
set -euo pipefail
BUILD=${1:-build/bench}
BIN="$BUILD/bench/mysql_stream_bench"
ENV_FILE=${QV_TEST_ENV_FILE:-/tmp/qv-test-servers/env}
[ -x "$BIN" ] || { echo "missing $BIN (build mysql_stream_bench)" >&2; exit 1; }
if [ -z "${QV_TEST_MYSQL_HOST:-}" ]; then
  [ -r "$ENV_FILE" ] || { echo "no test servers ($ENV_FILE); run scripts/test-servers.sh start" >&2; exit 1; }
  # shellcheck disable=SC1090
  set -a; . "$ENV_FILE"; set +a
fi
ROWS=${ROWS:-1000000}
SQL=$("$BIN" --print-sql "$ROWS")
RUNS=${RUNS:-3}

now_ms() { date +%s%3N; }

echo "== mariadb --batch --quick -e (same statement, $ROWS rows) to /dev/null, $RUNS runs"
cli_total=0
for i in $(seq "$RUNS"); do
  t0=$(now_ms)
  MYSQL_PWD="$QV_TEST_MYSQL_PASSWORD" mariadb --no-defaults --skip-ssl -h "$QV_TEST_MYSQL_HOST" -P "$QV_TEST_MYSQL_PORT" \
    -u "$QV_TEST_MYSQL_USER" "$QV_TEST_MYSQL_DATABASE" --batch --quick -e "$SQL" >/dev/null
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
