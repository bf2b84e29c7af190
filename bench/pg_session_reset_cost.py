#!/usr/bin/env python3
"""What a pooled writable PostgreSQL connection pays for coming back clean: 1,000 small reads
through db_queries_execute (the session's state probed after each, no reset), 1,000 statements
that change the session (a reset after each), and 1,000 reads of a view whose function changes a
setting (the probe finds it, a reset follows), and the small read again with 100 texts of about
8 KB (the build before caches them all; a cache bounded by its texts' bytes prepares them in
turn), through two qv-ipc builds side by side in the same
run (rounds interleaved; median, min and max per call; the machine's load printed). The goal for
the small read is at most 1.05 times the build before, with the 8 KB texts at most 1.10 times.

  bench/pg_session_reset_cost.py --before PATH [--after PATH] [--calls N] [--rounds N]

--before is the build to compare with (for example a copy of the main branch's qv-ipc), --after
this tree's (build/dev/src/qv-ipc by default). QV_BENCH_DB names the benchmark's database.

Needs the PostgreSQL test server (QV_TEST_PG_* or /tmp/qv-test-servers/env) and psql. Standard
library only; nothing fails on a time.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ipc_bench import env_var  # noqa: E402
from mysql_session_reset_cost import Build, compare  # noqa: E402

BENCH_DB = os.environ.get("QV_BENCH_DB", "qv_bench_pg_reset_%d" % os.getpid())


def psql(sql, db="postgres"):
    cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", env_var("QV_TEST_PG_HOST"), "-p", env_var("QV_TEST_PG_PORT"),
           "-U", env_var("QV_TEST_PG_USER"), "-d", db, "-c", sql]
    env = dict(os.environ, PGPASSWORD=env_var("QV_TEST_PG_PASSWORD"))
    subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)


def connection(name, read_only):
    config = {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"), "port": int(env_var("QV_TEST_PG_PORT")),
              "database": BENCH_DB,
              "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                       "password": env_var("QV_TEST_PG_PASSWORD")}}
    return {"name": name, "type": "postgresql", "readOnly": read_only, "config": config}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", default="build/dev/src/qv-ipc")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    psql(f"DROP DATABASE IF EXISTS {BENCH_DB}")
    psql(f"CREATE DATABASE {BENCH_DB}")
    try:
        psql("CREATE TABLE t (id int PRIMARY KEY, v text);"
             "INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 100) g;"
             "CREATE FUNCTION timeout_of(n int) RETURNS text LANGUAGE sql VOLATILE AS "
             "$$SELECT set_config('statement_timeout', (n * 1000)::text, false)$$;"
             "CREATE TABLE n (id int PRIMARY KEY); INSERT INTO n SELECT generate_series(1, 100);"
             "CREATE VIEW hidden AS SELECT id, timeout_of(id) AS t FROM n", BENCH_DB)
        with tempfile.TemporaryDirectory() as before_dir, tempfile.TemporaryDirectory() as after_dir:
            builds = [Build("before", args.before, before_dir, connection),
                      Build("after", args.after, after_dir, connection)]
            # 100 texts of about 8 KB each, more than a statement cache bounded by bytes keeps.
            cases = [("small read", "SELECT id, v FROM t WHERE id = %d"),
                     ("small read, 8 KB texts", "SELECT id, v FROM t WHERE id = %d -- " + "x" * 8100),
                     ("a setting changed", "SET statement_timeout = %d"),
                     ("a view's function changed a setting", "SELECT t FROM hidden WHERE id = %d")]
            compare(builds, ("writable",), cases, args.calls, args.rounds)
            for b in builds:
                b.ipc.close()
    finally:
        psql(f"DROP DATABASE IF EXISTS {BENCH_DB} WITH (FORCE)")


if __name__ == "__main__":
    main()
