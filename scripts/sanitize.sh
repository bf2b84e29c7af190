#!/usr/bin/env bash
# Builds a sanitizer preset and runs the tests under it, with the reports of every process the
# tests start (qv-ipc and the window included) collected in one folder.
#   scripts/sanitize.sh asan|tsan [all|unit]
#     asan: AddressSanitizer with UndefinedBehaviorSanitizer and LeakSanitizer; tsan: ThreadSanitizer.
#     all (default): starts the test servers, runs every test, stops the servers;
#     unit: only the tests that need no server.
# Fails when a test fails or when any process wrote a report. Suppressions (third-party code only)
# are in tests/sanitizers/. QV_SANITIZE_SERVERS=running uses servers already started instead.
set -uo pipefail
cd "$(dirname "$0")/.."

preset=${1:-}
scope=${2:-all}
case "$preset" in asan|tsan) ;; *) echo "usage: $0 asan|tsan [all|unit]" >&2; exit 2 ;; esac
case "$scope" in all|unit) ;; *) echo "usage: $0 asan|tsan [all|unit]" >&2; exit 2 ;; esac
JOBS=${JOBS:-$(nproc)}
BUILD=build/$preset
REPORTS=$PWD/build/$preset-reports
SUPP=$PWD/tests/sanitizers
SERVERS_ENV=${QV_TEST_WORK:-/tmp/qv-test-servers}/env

say() { echo "sanitize($preset): $*"; }

cmake --preset "$preset" >/dev/null || exit 1
if [ "$scope" = unit ]; then
  cmake --build --preset "$preset" -j "$JOBS" --target qv_unit_tests qv-ipc || exit 1
else
  cmake --build --preset "$preset" -j "$JOBS" || exit 1
fi

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Inherited by every child: each process writes its reports to its own <name>.<pid> file.
export ASAN_OPTIONS="log_path=$REPORTS/asan:suppressions=$SUPP/asan.supp:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$REPORTS/ubsan:suppressions=$SUPP/ubsan.supp:print_stacktrace=1:halt_on_error=0"
# libmongoc's per-process /dev/shm segments, left by every process the tests kill, make a later
# process with the same pid warn on its standard error (see the Makefile's test target).
export MONGOC_DISABLE_SHM=1
export TSAN_OPTIONS="log_path=$REPORTS/tsan:suppressions=$SUPP/tsan.supp:second_deadlock_stack=1:halt_on_error=0:history_size=4"

started=0
if [ "$scope" = all ] && [ "${QV_SANITIZE_SERVERS:-}" != running ]; then
  bash scripts/test-servers.sh start --partial-ok || exit 1
  started=1
fi

status=0
if [ "$scope" = unit ]; then
  ctest --test-dir "$BUILD" -L unit --output-on-failure -j "$JOBS" --timeout 900 || status=$?
else
  (set -a; [ -f "$SERVERS_ENV" ] && . "$SERVERS_ENV"; set +a
   ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900 -E '^shell$') || status=$?
  # The window's libraries are built without frame pointers: only the slow unwinder reaches the
  # frames the leak suppressions name.
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
    ctest --test-dir "$BUILD" --output-on-failure --timeout 900 -R '^shell$' || status=$?
fi
[ "$started" = 1 ] && bash scripts/test-servers.sh stop

shopt -s nullglob
reports=("$REPORTS"/*)
if [ ${#reports[@]} -gt 0 ]; then
  say "${#reports[@]} report file(s) in $REPORTS:"
  for f in "${reports[@]}"; do
    echo "=== $f"
    head -60 "$f"
  done
  status=1
else
  say "no sanitizer report"
fi
exit $status
