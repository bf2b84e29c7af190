#!/usr/bin/env python3
"""Imports through the real qv-ipc process against psql on the same files, in the same run.

  csv   1,000,000 rows x 10 columns: imports_from_csv against psql "\\copy ... FROM ... CSV HEADER"
  sql   pgbench -i -s SCALE dumped by pg_dump (plain COPY and --inserts): imports_from_sql into an
        empty database against psql -f of the same file; the rows and objects of both compared

Each side runs ROUNDS times, interleaved; wall time (median, min, max) and, for qv-ipc, its peak
resident memory (VmHWM). Timings never fail the script; a difference in the compared rows does.

  bench/import_vs_psql.py [csv|sql|all] [--rounds N] [--scale S] [--qv-ipc PATH]

Needs the PostgreSQL test server (QV_TEST_PG_* or /tmp/qv-test-servers/env), psql, pg_dump and
pgbench. QV_BENCH_DB sets the prefix of the databases it makes (qv_bench_import), for runs that
share the server. Standard library only.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ipc_bench import Ipc, env_var, proc_status  # noqa: E402

BENCH_DB = os.environ.get("QV_BENCH_DB", "qv_bench_import")


def pg_env():
    env = dict(os.environ)
    env.update(PGHOST=env_var("QV_TEST_PG_HOST"), PGPORT=env_var("QV_TEST_PG_PORT"), PGUSER=env_var("QV_TEST_PG_USER"),
               PGPASSWORD=env_var("QV_TEST_PG_PASSWORD"))
    return env


def psql(db, *args, capture=False):
    cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, *args]
    if capture:
        return subprocess.run(cmd, env=pg_env(), check=True, capture_output=True, text=True).stdout
    subprocess.run(cmd, env=pg_env(), check=True, stdout=subprocess.DEVNULL)
    return None


def recreate(db):
    psql(env_var("QV_TEST_PG_DATABASE"), "-c", "SET client_min_messages = warning", "-c",
         f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
    psql(env_var("QV_TEST_PG_DATABASE"), "-c", f"CREATE DATABASE {db}")


def summary(name, times, extra=""):
    return (f"{name}: median {statistics.median(times):.2f} s, min {min(times):.2f}, max {max(times):.2f} "
            f"({len(times)} rounds){extra}")


class Qv:
    """One qv-ipc process with a connection to a database; its peak memory read after each call."""

    def __init__(self, data_dir, database):
        self.ipc = Ipc(data_dir)
        form = {"name": database, "type": "postgresql",
                "config": {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"),
                           "port": int(env_var("QV_TEST_PG_PORT")), "database": database,
                           "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                                    "password": env_var("QV_TEST_PG_PASSWORD")}}}
        self.conn = self.ipc.call("connections_create", {"data": form})["id"]
        self.ipc.call("connections_connect", {"id": self.conn})

    def timed(self, cmd, args):
        events = [0]

        def on_line(line):
            if b'"import://progress"' in line:
                events[0] += 1

        started = time.perf_counter()
        result = self.ipc.call(cmd, args, on_line)
        elapsed = time.perf_counter() - started
        return result, elapsed, proc_status(self.ipc.proc.pid)["VmHWM"], events[0]

    def close(self):
        self.ipc.close()


def bench_csv(work, rounds):
    recreate(BENCH_DB)
    columns = "id bigint, qty int, price numeric(12,2), ratio double precision, name text, code text, " \
              "flag boolean, born date, note text, amount bigint"
    psql(BENCH_DB, "-c", f"CREATE TABLE source ({columns}); CREATE TABLE target ({columns});")
    psql(BENCH_DB, "-c", "INSERT INTO source SELECT g, g % 1000, g * 0.25, g / 7.0, 'item ' || g, "
                         "'C' || lpad((g % 999983)::text, 6, '0'), g % 2 = 0, date '2000-01-01' + g % 9000, "
                         "CASE WHEN g % 5 = 0 THEN NULL ELSE 'note, \"quoted\" ' || g END, g::bigint * 1000003 "
                         "FROM generate_series(1, 1000000) g")
    csv = os.path.join(work, "rows.csv")
    psql(BENCH_DB, "-c", f"\\copy source TO '{csv}' CSV HEADER")
    print(f"csv file: {os.path.getsize(csv) / 1e6:.1f} MB, 1,000,000 rows x 10 columns")
    qv = Qv(os.path.join(work, "data"), BENCH_DB)
    psql_times, qv_times, peaks = [], [], []
    for _ in range(rounds):
        psql(BENCH_DB, "-c", "TRUNCATE target")
        started = time.perf_counter()
        psql(BENCH_DB, "-c", f"\\copy target FROM '{csv}' CSV HEADER")
        psql_times.append(time.perf_counter() - started)
        psql(BENCH_DB, "-c", "TRUNCATE target")
        config = {"connectionId": qv.conn, "tableName": "target", "filePath": csv, "format": "csv",
                  "options": {"batchSize": 5000}}
        result, elapsed, peak, _ = qv.timed("imports_from_csv", {"config": config})
        if not result["success"] or result["rowsImported"] != 1000000:
            raise SystemExit(f"csv import failed: {json.dumps(result)[:400]}")
        qv_times.append(elapsed)
        peaks.append(peak)
    check = psql(BENCH_DB, "-At", "-c", "SELECT (SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM target t) = "
                                        "(SELECT md5(string_agg(s::text, '|' ORDER BY id)) FROM source s)",
                 capture=True).strip()
    qv.close()
    print(summary("psql \\copy FROM CSV", psql_times))
    print(summary("imports_from_csv", qv_times, f", peak memory {max(peaks) / 1024:.0f} MiB"))
    print(f"ratio (median): {statistics.median(qv_times) / statistics.median(psql_times):.2f}x; "
          f"rows equal to the source: {check == 't'}")
    if check != "t":
        raise SystemExit("the imported rows differ from the source")


OBJECTS = ("SELECT string_agg(c.relname || ':' || c.relkind::text, ',' ORDER BY c.relname) FROM pg_class c "
           "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'")
ROWS = ("SELECT (SELECT md5(string_agg(a::text, '|' ORDER BY aid)) FROM pgbench_accounts a) || "
        "(SELECT md5(string_agg(b::text, '|' ORDER BY bid)) FROM pgbench_branches b) || "
        "(SELECT md5(string_agg(t::text, '|' ORDER BY tid)) FROM pgbench_tellers t) || "
        "(SELECT count(*) FROM pgbench_history)::text")


def bench_sql(work, rounds, scale):
    source = BENCH_DB + "_src"
    recreate(source)
    subprocess.run(["pgbench", "-i", "-s", str(scale), "-q", source], env=pg_env(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    expected = (psql(source, "-At", "-c", OBJECTS, capture=True), psql(source, "-At", "-c", ROWS, capture=True))
    for flags in ([], ["--inserts"]):
        dump = os.path.join(work, f"pgbench{''.join(flags)}.sql")
        subprocess.run(["pg_dump", *flags, "-d", source, "-f", dump], env=pg_env(), check=True)
        label = "pg_dump " + (" ".join(flags) or "(COPY)")
        print(f"{label}: {os.path.getsize(dump) / 1e6:.1f} MB")
        psql_times, qv_times, peaks = [], [], []
        for r in range(rounds):
            target = f"{BENCH_DB}_psql"
            recreate(target)
            started = time.perf_counter()
            psql(target, "-f", dump)
            psql_times.append(time.perf_counter() - started)
            got = (psql(target, "-At", "-c", OBJECTS, capture=True), psql(target, "-At", "-c", ROWS, capture=True))
            if got != expected:
                raise SystemExit(f"psql -f of {label} differs from the source")
            target = f"{BENCH_DB}_qv"
            recreate(target)
            qv = Qv(os.path.join(work, f"data{r}{''.join(flags)}"), target)
            result, elapsed, peak, events = qv.timed("imports_from_sql", {"connectionId": qv.conn, "filePath": dump})
            qv.close()
            if not result["success"]:
                raise SystemExit(f"imports_from_sql of {label} failed: {json.dumps(result)[:600]}")
            got = (psql(target, "-At", "-c", OBJECTS, capture=True), psql(target, "-At", "-c", ROWS, capture=True))
            if got != expected:
                raise SystemExit(f"imports_from_sql of {label} differs from the source")
            qv_times.append(elapsed)
            peaks.append(peak)
        print(summary(f"  psql -f", psql_times))
        print(summary(f"  imports_from_sql", qv_times,
                      f", peak memory {max(peaks) / 1024:.0f} MiB, {events} progress events, "
                      f"{result['rowsImported']} rows"))
        print(f"  ratio (median): {statistics.median(qv_times) / statistics.median(psql_times):.2f}x; "
              f"rows and objects equal to the source and to psql -f: True")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="?", default="all", choices=["csv", "sql", "all"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--qv-ipc", default=os.environ.get("QV_IPC", "build/release/src/qv-ipc"))
    args = parser.parse_args()
    import ipc_bench
    ipc_bench.QV_IPC = args.qv_ipc
    with tempfile.TemporaryDirectory(prefix="qv-bench-import-") as work:
        if args.what in ("csv", "all"):
            bench_csv(work, args.rounds)
        if args.what in ("sql", "all"):
            bench_sql(work, args.rounds, args.scale)


if __name__ == "__main__":
    main()
