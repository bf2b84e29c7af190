#!/usr/bin/env python3
"""A 50-row PostgreSQL rows_list page on a warm connection, two qv-ipc builds side by side.

Usage: bench/pg_rows_list_compare.py BEFORE_QV_IPC AFTER_QV_IPC [rounds]

Each build runs in a process and a data folder of its own, on the same table (10,000 rows of 10
columns in QV_BENCH_DB, default qv_bench_rows_list, made when missing); every round times 200
calls on one build and then on the other, the order alternating. Printed: the median, min and max
time per call of each, their ratio (the goal: at most 1.0), and the machine's load. Needs the
PostgreSQL test server (QV_TEST_PG_* or /tmp/qv-test-servers/env) and psql. No figure fails.
"""
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_bench import Ipc, env_var, psql, timed_lines  # noqa: E402

DB = os.environ.get("QV_BENCH_DB", "qv_bench_rows_list")
CALLS = 200


def pg_root():
    return env_var("QV_TEST_PG_URL").rsplit("/", 1)[0]


def fixture():
    root = pg_root()
    if psql(f"{root}/postgres", f"SELECT 1 FROM pg_database WHERE datname = '{DB}'", capture=True).strip() != "1":
        psql(f"{root}/postgres", f"CREATE DATABASE {DB}")
    if psql(f"{root}/{DB}", "SELECT count(*) FROM pg_tables WHERE tablename = 't'", capture=True).strip() != "1":
        psql(f"{root}/{DB}", "CREATE TABLE t (id bigint PRIMARY KEY, a text, b integer, c double precision, "
                             "d timestamp, e boolean, f numeric(12,2), g text, h bigint, i text); "
                             "INSERT INTO t SELECT n, 'name ' || n, n % 1000, n * 0.5, "
                             "timestamp '2024-01-01' + n * interval '1 s', n % 2 = 0, n * 1.25, md5(n::text), "
                             "n * 7, 'x' FROM generate_series(1, 10000) n; ANALYZE t")


def start(binary):
    data = tempfile.mkdtemp(prefix="qv-rows-list-")
    ipc = Ipc(data, binary=binary)
    form = {"name": "rows", "type": "postgresql",
            "config": {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"), "port": int(env_var("QV_TEST_PG_PORT")),
                       "database": DB, "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                                                "password": env_var("QV_TEST_PG_PASSWORD")}}}
    conn = ipc.call("connections_create", {"data": form})["id"]
    ipc.call("connections_connect", {"id": conn})
    args = {"connectionId": conn, "databaseName": DB, "table": "t", "page": 1, "pageSize": 50}
    for _ in range(20):
        ipc.call("rows_list", args)
    return ipc, (json.dumps({"id": 0, "cmd": "rows_list", "args": args}) + "\n").encode(), data


def timed(ipc, line):
    per_call, answer = timed_lines(ipc, line, CALLS)
    if b'"ok"' not in answer[:20]:
        raise SystemExit(f"rows_list failed: {answer[:300]}")
    return per_call


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    fixture()
    runs = {before: start(before), after: start(after)}
    times = {before: [], after: []}
    for r in range(rounds):
        for binary in ((before, after) if r % 2 == 0 else (after, before)):
            times[binary].append(timed(*runs[binary][:2]))
    for ipc, _, data in runs.values():
        ipc.close()
        shutil.rmtree(data, ignore_errors=True)
    print(f"rows_list, PostgreSQL, 50 rows, {rounds} rounds of {CALLS} calls; load {os.getloadavg()[0]:.1f}")
    for label, binary in (("before", before), ("after", after)):
        t = times[binary]
        print(f"  {label:6} {binary}: median {statistics.median(t) * 1e3:.3f} ms "
              f"(min {min(t) * 1e3:.3f}, max {max(t) * 1e3:.3f})")
    print(f"  after / before = {statistics.median(times[after]) / statistics.median(times[before]):.2f} (goal <= 1.0)")


if __name__ == "__main__":
    main()
