#!/usr/bin/env python3
"""SQL Server through the whole qv-ipc process, against the project's TDS fake: this build side by
side with an older one and with FreeTDS's bsqldb, on the same rows of the same fake.

  bench/mssql_stream_vs_cli.py QV_IPC [BEFORE_QV_IPC] [--rounds N] [--rows N] [--fake PATH]

- The stream: db_queries_execute_stream of "SELECT benchdt ROWS" (10 columns: int, bigint,
  decimal, text, datetime, bit, text, bytes, datetime, float; bsqldb prints no datetime2, date or
  uniqueidentifier) from `qv-ipc --serial`, bsqldb reading the same rows (-q -t ",": values
  between commas; without a field terminator it pads every text to its column's 4,000
  characters, 32 KB a row); every output to
  /dev/null, rounds interleaved (the order turns each round); wall time and peak memory
  (/usr/bin/time), medians.
- A digest of the rows events of each qv-ipc build, for these rows and for the same rows with
  datetime2, date and uniqueidentifier columns: the same bytes, or the first row that differs.
- rows_list of 50 rows of an 11-column table, one long-lived qv-ipc per build, calls interleaved
  in rounds: the median time per call, and whether both builds answer the same rows.

The fake is `mssql_stream_bench --serve` (built with the bench targets). Standard library only;
no figure fails the script.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_bench import Ipc  # noqa: E402


def start_fake(path):
    proc = subprocess.Popen([path, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(proc.stdout.readline().decode().strip())
    return proc, port


def setup(binary, data_dir, port):
    os.makedirs(data_dir, exist_ok=True)
    ipc = Ipc(data_dir, binary=binary)
    form = {"name": "bench mssql", "type": "mssql",
            "config": {"type": "mssql", "host": "127.0.0.1", "port": port, "database": "master",
                       "auth": {"type": "password", "username": "sa", "password": "secret"},
                       "ssl": {"mode": "disable"}}}
    conn = ipc.call("connections_create", {"data": form})["id"]
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
    ipc.close()
    return conn


def stream_requests(path, conn, sql):
    with open(path, "w") as f:
        f.write(json.dumps({"id": 1, "cmd": "connections_connect", "args": {"id": conn}}) + "\n")
        f.write(json.dumps({"id": 2, "cmd": "db_queries_execute_stream",
                            "args": {"connectionId": conn, "query": sql, "options": {"queryId": "b"},
                                     "onEvent": 7}}) + "\n")


def timed(command, stdin_path=None):
    """Wall seconds and peak KiB of one run, its output dropped."""
    with tempfile.NamedTemporaryFile("r") as t:
        stdin = open(stdin_path) if stdin_path else subprocess.DEVNULL
        try:
            rc = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", t.name, *command], stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        finally:
            if stdin_path:
                stdin.close()
        wall, peak = open(t.name).read().split()[-2:]
        return float(wall), int(peak), rc


def rows_lines(binary, data_dir, requests):
    """The rows events of one stream, as written."""
    out = subprocess.run([binary, "--data-dir", data_dir, "--no-reveal-fallback", "--serial"],
                         stdin=open(requests), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return [line for line in out.split(b"\n") if line.startswith(b'{"channel":7,') and b'"type":"rows"' in line]


def digest(lines):
    h = hashlib.sha256()
    rows = 0
    for line in lines:
        h.update(line)
        rows += len(json.loads(line)["message"]["data"]["rows"])
    return rows, h.hexdigest()


def first_difference(a, b):
    rows_a = [r for line in a for r in json.loads(line)["message"]["data"]["rows"]]
    rows_b = [r for line in b for r in json.loads(line)["message"]["data"]["rows"]]
    for i, (x, y) in enumerate(zip(rows_a, rows_b)):
        if x != y:
            return f"row {i}: {x} vs {y}"
    if len(rows_a) != len(rows_b):
        return f"{len(rows_a)} rows vs {len(rows_b)}"
    return "the same rows in other batches or keys"


def median_line(label, values, unit, scale=1.0):
    return f"{label}: median {statistics.median(values) * scale:.3f} {unit} (min {min(values) * scale:.3f}, " \
           f"max {max(values) * scale:.3f}, n={len(values)})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qv_ipc")
    ap.add_argument("before", nargs="?")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--list-calls", type=int, default=100)
    ap.add_argument("--fake", default=os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "..", "build", "dev",
                                                   "bench", "mssql_stream_bench"))
    args = ap.parse_args()
    builds = [("after", os.path.abspath(args.qv_ipc))]
    if args.before:
        builds.append(("before", os.path.abspath(args.before)))
    work = tempfile.mkdtemp(prefix="qv-bench-mssql-")
    fake, port = start_fake(args.fake)
    try:
        with open("/proc/loadavg") as f:
            print(f"load average at start: {' '.join(f.read().split()[:3])}")
        sql = f"SELECT benchdt {args.rows}"
        conns, requests = {}, {}
        for label, binary in builds:
            data = os.path.join(work, label)
            conns[label] = setup(binary, data, port)
            requests[label] = os.path.join(work, f"{label}.jsonl")
            stream_requests(requests[label], conns[label], sql)
        conf = os.path.join(work, "freetds.conf")
        with open(conf, "w") as f:
            f.write(f"[fake]\n\thost = 127.0.0.1\n\tport = {port}\n\ttds version = 7.4\n\tencryption = off\n"
                    "\tclient charset = UTF-8\n")
        query = os.path.join(work, "q.sql")
        with open(query, "w") as f:
            f.write(sql + "\n")
        have_bsqldb = shutil.which("bsqldb") is not None
        os.environ["FREETDSCONF"] = conf

        # The stream, whole process, interleaved.
        runs = [(label, [binary, "--data-dir", os.path.join(work, label), "--no-reveal-fallback", "--serial"],
                 requests[label]) for label, binary in builds]
        if have_bsqldb:
            runs.append(("bsqldb", ["bsqldb", "-q", "-t", ",", "-S", "fake", "-U", "sa", "-P", "secret", "-i", query],
                         None))
        wall = {label: [] for label, _, _ in runs}
        peak = {label: [] for label, _, _ in runs}
        for r in range(args.rounds):
            order = runs[r % len(runs):] + runs[:r % len(runs)]
            for label, command, stdin in order:
                w, p, rc = timed(command, stdin)
                if rc != 0:
                    print(f"{label} exited {rc}")
                wall[label].append(w)
                peak[label].append(p)
            print(f"round {r + 1} done", file=sys.stderr)
        print(f"stream of {args.rows} rows x 10 columns to /dev/null, {args.rounds} rounds:")
        for label in wall:
            print("  " + median_line(f"{label} wall", wall[label], "s") +
                  f"; peak RSS median {statistics.median(peak[label]) / 1024:.0f} MiB")
        after = statistics.median(wall["after"])
        if "before" in wall:
            print(f"  after / before: {after / statistics.median(wall['before']):.2f}")
        if "bsqldb" in wall:
            print(f"  after / bsqldb: {after / statistics.median(wall['bsqldb']):.2f}")
            if "before" in wall:
                print(f"  before / bsqldb: {statistics.median(wall['before']) / statistics.median(wall['bsqldb']):.2f}")

        # The same rows from both builds: these, and the same rows with datetime2, date and
        # uniqueidentifier columns.
        for query in (sql, f"SELECT bench {args.rows}"):
            for label in conns:
                stream_requests(requests[label], conns[label], query)
            lines = {label: rows_lines(binary, os.path.join(work, label), requests[label]) for label, binary in builds}
            digests = {label: digest(lines[label]) for label in lines}
            print(f"rows events of {query}:")
            for label, (rows, hexdigest) in digests.items():
                print(f"  {label}: {rows} rows, sha256 {hexdigest}")
            if "before" in digests:
                same = digests["after"] == digests["before"]
                print("  " + ("the same bytes" if same else
                              "DIFFER: " + first_difference(lines["after"], lines["before"])))
            lines = None

        # rows_list: one process per build, calls interleaved.
        procs = {}
        for label, binary in builds:
            ipc = Ipc(os.path.join(work, label), binary=binary)
            ipc.call("connections_connect", {"id": conns[label]})
            procs[label] = ipc
        times = {label: [] for label in procs}
        answers = {label: [] for label in procs}
        for call in range(args.list_calls):
            page = call % 40 + 1
            order = list(procs)[call % len(procs):] + list(procs)[:call % len(procs)]
            for label in order:
                ipc = procs[label]
                list_args = {"connectionId": conns[label], "databaseName": "master", "table": "dbo.items",
                             "pageSize": 50, "page": page}
                started = time.perf_counter()
                answer = ipc.call("rows_list", list_args)
                times[label].append(time.perf_counter() - started)
                if call < 40:
                    answers[label].append(answer["rows"])
        for ipc in procs.values():
            ipc.close()
        print(f"rows_list of 50 rows x 11 columns, {args.list_calls} calls per build:")
        for label in times:
            print("  " + median_line(f"{label}", times[label], "ms", 1000.0))
        if "before" in times:
            print(f"  after / before: {statistics.median(times['after']) / statistics.median(times['before']):.2f}")
            print("  answers: " + ("the same rows" if answers["after"] == answers["before"] else "DIFFER"))
        with open("/proc/loadavg") as f:
            print(f"load average at end: {' '.join(f.read().split()[:3])}")
    finally:
        fake.stdin.close()
        fake.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
