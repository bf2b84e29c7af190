#!/usr/bin/env python3
"""What a pooled MariaDB connection pays for coming back clean: 1,000 small reads through
db_queries_execute, and 1,000 reads that call a stored function (whose session is reset after
each), on a writable and on a read-only connection, through two qv-ipc builds side by side in the
same run (rounds interleaved; median, min and max per call; the machine's load printed).

  bench/mysql_session_reset_cost.py --before PATH [--after PATH] [--calls N] [--rounds N]

--before is the build to compare with (for example a copy of the main branch's qv-ipc), --after
this tree's (build/dev/src/qv-ipc by default). QV_BENCH_DB names the benchmark's database.

Needs the MariaDB test server (QV_TEST_MYSQL_* or /tmp/qv-test-servers/env) and the mariadb
client. Standard library only; nothing fails on a time.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ipc_bench import Ipc, env_var  # noqa: E402

BENCH_DB = os.environ.get("QV_BENCH_DB", "qv_bench_session_reset_%d" % os.getpid())


def mariadb(sql, db=None):
    cmd = ["mariadb", "-h", env_var("QV_TEST_MYSQL_HOST"), "-P", env_var("QV_TEST_MYSQL_PORT"),
           "-u", env_var("QV_TEST_MYSQL_USER"), "--batch", "--skip-column-names", "-e", sql]
    if db:
        cmd.append(db)
    env = dict(os.environ, MYSQL_PWD=env_var("QV_TEST_MYSQL_PASSWORD"))
    return subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout


def connection(name, read_only):
    config = {"type": "mariadb", "host": env_var("QV_TEST_MYSQL_HOST"), "port": int(env_var("QV_TEST_MYSQL_PORT")),
              "database": BENCH_DB,
              "auth": {"type": "password", "username": env_var("QV_TEST_MYSQL_USER"),
                       "password": env_var("QV_TEST_MYSQL_PASSWORD")}}
    return {"name": name, "type": "mariadb", "readOnly": read_only, "config": config}


class Build:
    """One qv-ipc build with a connection of each kind (writable, read-only) made by `connection`."""

    def __init__(self, label, binary, data_dir, connection=None):
        connection = connection or globals()["connection"]
        self.label = label
        self.ipc = Ipc(data_dir, binary=binary)
        self.ids = {}
        for kind, read_only in (("writable", False), ("read-only", True)):
            cid = self.ipc.call("connections_create", {"data": connection(kind, read_only)})["id"]
            self.ipc.call("connections_connect", {"id": cid})
            self.ids[kind] = cid

    def run(self, kind, query, calls):
        cid = self.ids[kind]
        start = time.perf_counter()
        for i in range(calls):
            self.ipc.call("db_queries_execute", {"connectionId": cid, "query": query % (i % 100 + 1)})
        return (time.perf_counter() - start) / calls


def compare(builds, kinds, cases, calls, rounds):
    """Rounds interleaved between the builds; prints the median, min and max per call of each case."""
    print(f"{calls} calls of db_queries_execute per round, {rounds} rounds; load {os.getloadavg()[0]:.1f}")
    for kind in kinds:
        for name, query in cases:
            times = {b.label: [] for b in builds}
            for b in builds:  # warm both
                b.run(kind, query, 20)
            for _ in range(rounds):
                for b in builds:
                    times[b.label].append(b.run(kind, query, calls))
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"{kind:>9} {name:<24}", end="")
            for label in ("before", "after"):
                v = times[label]
                print(f"  {label} median {med[label] * 1e6:8.1f} us (min {min(v) * 1e6:.1f}, max {max(v) * 1e6:.1f})",
                      end="")
            print(f"  after/before {med['after'] / med['before']:.3f}")
    print(f"load at the end {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", default="build/dev/src/qv-ipc")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    mariadb(f"DROP DATABASE IF EXISTS {BENCH_DB}; CREATE DATABASE {BENCH_DB}")
    try:
        mariadb("CREATE TABLE t (id int PRIMARY KEY, v varchar(20));"
                "INSERT INTO t SELECT seq, CONCAT('v', seq) FROM seq_1_to_100;"
                "CREATE FUNCTION twice(n int) RETURNS int DETERMINISTIC NO SQL RETURN n * 2;", BENCH_DB)
        with tempfile.TemporaryDirectory() as before_dir, tempfile.TemporaryDirectory() as after_dir:
            builds = [Build("before", args.before, before_dir), Build("after", args.after, after_dir)]
            cases = [("small read", "SELECT id, v FROM t WHERE id = %d"),
                     ("read calling a function", "SELECT twice(id) FROM t WHERE id = %d")]
            compare(builds, ("writable", "read-only"), cases, args.calls, args.rounds)
            for b in builds:
                b.ipc.close()
    finally:
        mariadb(f"DROP DATABASE IF EXISTS {BENCH_DB}")


if __name__ == "__main__":
    main()
