#!/usr/bin/env python3
"""Exports and imports through the real qv-ipc process against psql's \\copy, in the same run.

  bench/export_vs_psql.py [qv-ipc binary] [rounds]

Fixture: a PostgreSQL database qv_bench_export with exp10, 1,000,000 rows of 10 columns (ints,
numeric, double, texts, boolean, date, timestamp), and exp10_small, its first 100,000 rows.

  1. exports_query of SELECT * FROM exp10 to CSV against
     psql -c "\\copy (SELECT * FROM exp10) TO file CSV HEADER", interleaved round by round;
     wall time of each, median and spread.
  2. imports_from_csv of the exported CSV into an empty copy of the table against
     psql -c "\\copy exp10_copy FROM file CSV HEADER", interleaved; wall time, median.
  3. Peak memory (VmHWM) of a fresh qv-ipc process exporting 100,000 and 1,000,000 rows, for
     CSV and for XLSX: the figure must not grow with the rows.

Needs the PostgreSQL test server (QV_TEST_PG_* from the environment or the env file) and psql.
Standard library only; timings are reported, never checked.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ipc_bench import Ipc, env_var, proc_status, psql  # noqa: E402

QV_IPC = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/qv-ipc"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
DB = os.environ.get("QV_BENCH_EXPORT_DB", "qv_bench_export")
ROOT_URL = env_var("QV_TEST_PG_URL").rsplit("/", 1)[0]
URL = f"{ROOT_URL}/{DB}"
WORK = os.environ.get("QV_BENCH_DIR", "/tmp/qv-bench-export")


def fixture():
    if psql(f"{ROOT_URL}/postgres", f"SELECT 1 FROM pg_database WHERE datname = '{DB}'", True) != "1":
        psql(f"{ROOT_URL}/postgres", f"CREATE DATABASE {DB}")
    try:
        have = psql(URL, "SELECT count(*) FROM exp10", True)
    except subprocess.CalledProcessError:
        have = ""
    if have != "1000000":
        psql(URL, """DROP TABLE IF EXISTS exp10, exp10_small;
          CREATE TABLE exp10 (id int PRIMARY KEY, qty int, big bigint, price numeric(12,2), ratio double precision,
            name text, code text, active boolean, day date, at timestamp);
          INSERT INTO exp10 SELECT g, g % 1000, g::bigint * 1000003, g * 0.25, g / 7.0, 'item ' || g,
            md5(g::text), g % 2 = 0, DATE '2020-01-01' + g % 3000, TIMESTAMP '2020-01-01' + g * INTERVAL '1 minute'
            FROM generate_series(1, 1000000) g;
          CREATE TABLE exp10_small AS SELECT * FROM exp10 WHERE id <= 100000;
          ANALYZE exp10; ANALYZE exp10_small;""")
    psql(URL, "DROP TABLE IF EXISTS exp10_in, exp10_copy; CREATE TABLE exp10_in (LIKE exp10); "
              "CREATE TABLE exp10_copy (LIKE exp10)")


def start(data_dir):
    """A fresh qv-ipc with one connected PostgreSQL connection; (process, connection id)."""
    shutil.rmtree(data_dir, ignore_errors=True)
    os.makedirs(data_dir)
    ipc = Ipc(data_dir, binary=QV_IPC)
    form = {"name": "bench pg", "type": "postgresql",
            "config": {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"), "port": int(env_var("QV_TEST_PG_PORT")),
                       "database": DB,
                       "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                                "password": env_var("QV_TEST_PG_PASSWORD")}}}
    conn = ipc.call("connections_create", {"data": form})["id"]
    ipc.call("connections_connect", {"id": conn})
    return ipc, conn


def export(ipc, conn, table, fmt, path):
    started = time.monotonic()
    ipc.call("exports_query", {"connectionId": conn, "query": f"SELECT * FROM {table}", "databaseName": DB,
                               "format": fmt, "options": {"filePath": path}})
    return time.monotonic() - started


def timed(args):
    started = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def summary(label, values):
    med = statistics.median(values)
    print(f"  {label:<28} median {med:7.2f} s   min {min(values):7.2f}   max {max(values):7.2f}")
    return med


def main():
    os.makedirs(WORK, exist_ok=True)
    fixture()
    csv_qv = os.path.join(WORK, "qv.csv")
    csv_psql = os.path.join(WORK, "psql.csv")

    print(f"1. export of 1,000,000 rows x 10 columns to CSV ({ROUNDS} rounds, interleaved)")
    ipc, conn = start(os.path.join(WORK, "data"))
    ours, tables, theirs = [], [], []
    for _ in range(ROUNDS):
        ours.append(export(ipc, conn, "exp10", "csv", csv_qv))
        started = time.monotonic()
        ipc.call("exports_table", {"connectionId": conn, "databaseName": DB, "table": "public.exp10", "format": "csv",
                                   "options": {"filePath": os.path.join(WORK, "table.csv")}})
        tables.append(time.monotonic() - started)
        theirs.append(timed(["psql", URL, "-X", "-q", "-c",
                             f"\\copy (SELECT * FROM exp10) TO '{csv_psql}' CSV HEADER"]))
    a = summary("exports_query (qv-ipc)", ours)
    summary("exports_table (qv-ipc)", tables)
    b = summary("psql \\copy TO", theirs)
    print(f"  ratio {a / b:.2f}x   files: qv {os.path.getsize(csv_qv)} bytes, psql {os.path.getsize(csv_psql)} bytes")

    print("2. import of that CSV (interleaved)")
    ours, theirs = [], []
    for _ in range(ROUNDS):
        psql(URL, "TRUNCATE exp10_in; TRUNCATE exp10_copy")
        started = time.monotonic()
        result = ipc.call("imports_from_csv", {"config": {
            "connectionId": conn, "tableName": "exp10_in", "filePath": csv_qv, "format": "csv", "database": DB,
            "options": {"hasHeader": True, "batchSize": 5000}}})
        ours.append(time.monotonic() - started)
        if result.get("rowsImported") != 1000000:
            raise SystemExit(f"import answered {json.dumps(result)[:300]}")
        theirs.append(timed(["psql", URL, "-X", "-q", "-c", f"\\copy exp10_copy FROM '{csv_qv}' CSV HEADER"]))
    a = summary("imports_from_csv (qv-ipc)", ours)
    b = summary("psql \\copy FROM", theirs)
    print(f"  ratio {a / b:.2f}x   rows equal: "
          + psql(URL, "SELECT (SELECT count(*) FROM (SELECT * FROM exp10_in EXCEPT SELECT * FROM exp10) d) = 0", True))
    ipc.close()

    print("3. peak memory of a fresh qv-ipc per export (VmHWM)")
    for fmt, ext in (("csv", "csv"), ("excel", "xlsx")):
        for table, rows in (("exp10_small", "100,000"), ("exp10", "1,000,000")):
            ipc, conn = start(os.path.join(WORK, "data-mem"))
            before = proc_status(ipc.proc.pid)["VmHWM"]
            seconds = export(ipc, conn, table, fmt, os.path.join(WORK, f"mem.{ext}"))
            peak = proc_status(ipc.proc.pid)["VmHWM"]
            ipc.close()
            print(f"  {fmt:<5} {rows:>9} rows: peak {peak / 1024:7.1f} MiB (at start {before / 1024:6.1f} MiB), "
                  f"{seconds:6.2f} s")


if __name__ == "__main__":
    main()
