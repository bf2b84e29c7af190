#!/usr/bin/env python3
"""ClickHouse through the real qv-ipc process, side by side with `curl` and with an older qv-ipc
build in the same run (rounds interleaved; median, min and max; the machine's load printed).

  stream      a whole process each: qv-ipc connecting and streaming 1,000,000 rows x 10 columns
              (the in-process benchmark's query) to /dev/null, against `curl` fetching the same
              query in the form qv-ipc reads it (TabSeparatedWithNamesAndTypes) to /dev/null, and
              `clickhouse-client` when installed; wall time and peak memory (wait4)
  stream-ms   the same streams' own time inside qv-ipc (the done event's elapsedMs, start-up, connect
              and exit left out) beside curl's whole run, interleaved
  digest      every value of the stream against curl's output of the same query, one digest each,
              and the stream's bytes from each build (timings taken out) compared
  rows-list   rows_list pages of 50 and 500 rows on a warm connection (time per call), each
              build in its own process
  requests    the HTTP requests one rows_list call sends the server, each build (strace)
  all         every mode

  bench/clickhouse_vs_curl.py [MODE] [--after PATH] [--before PATH] [--rounds N] [--rows N]

--after is this tree's qv-ipc (build/dev/src/qv-ipc by default), --before the build to compare
with (left out when not given), --also LABEL=PATH any other build (repeatable). Needs the ClickHouse test server (QV_TEST_CLICKHOUSE_* or
/tmp/qv-test-servers/env) and curl. Standard library only; no mode fails on a time.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from call_cost import load, summary  # noqa: E402
from ipc_bench import Ipc, env_var  # noqa: E402

BENCH_DB = os.environ.get("QV_BENCH_CH_DB", "qv_bench_ch_calls")
TABLE_ROWS = 100_000


def stream_sql(rows):
    return ("SELECT number AS i, toInt64(number) * 1000 AS b, toDecimal64(number / 7, 4) AS n, "
            "concat('name-', toString(number)) AS t, toDateTime(1700000000 + number) AS ts, number % 2 = 0 AS f, "
            "hex(cityHash64(number)) AS u, [number, number + 1] AS a, toDate(17000 + number % 1000) AS d, "
            f"number * 1.5 AS x FROM numbers({rows})")


def server():
    return {"host": env_var("QV_TEST_CLICKHOUSE_HOST"), "port": env_var("QV_TEST_CLICKHOUSE_PORT"),
            "user": env_var("QV_TEST_CLICKHOUSE_USER"), "password": env_var("QV_TEST_CLICKHOUSE_PASSWORD")}


def curl_command(sql, out="/dev/null", database=None, format="TabSeparatedWithNamesAndTypes"):
    s = server()
    url = f"http://{s['host']}:{s['port']}/?default_format={format}"
    if database:
        url += f"&database={database}"
    return ["curl", "-s", "-S", "--fail", "-o", out, "-H", f"X-ClickHouse-User: {s['user']}",
            "-H", f"X-ClickHouse-Key: {s['password']}", url, "--data-binary", sql]


def ch(sql):
    out = subprocess.run(curl_command(sql, "-", format="TabSeparated"), check=True, capture_output=True)
    return out.stdout.decode()


def connection_form(database=None):
    s = server()
    config = {"type": "clickhouse", "host": s["host"], "port": int(s["port"]),
              "auth": {"type": "password", "username": s["user"], "password": s["password"]}}
    if database:
        config["database"] = database
    return {"name": f"bench clickhouse {time.time_ns()}", "type": "clickhouse", "config": config}


def data_dir_for(binary, database=None):
    """A fresh data directory holding one ClickHouse connection, automatic limit off."""
    data = tempfile.mkdtemp(prefix="qv-ch-bench-")
    ipc = Ipc(data, binary=binary)
    conn = ipc.call("connections_create", {"data": connection_form(database)})["id"]
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
    ipc.close()
    return data, conn


def timed(command, stdin=None):
    """Wall seconds, peak RSS (KiB) and CPU seconds (user + system) of one process, its output
    to /dev/null."""
    t0 = time.perf_counter()
    p = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"{command[0]} failed ({p.returncode})")
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def stream(builds, rounds, rows):
    sql = stream_sql(rows)
    print(f"whole process, {rows:,} rows x 10 columns to /dev/null, {rounds} interleaved rounds, load {load():.1f}")
    cases = [("curl (TSV with names and types)", curl_command(sql), None)]
    client = shutil.which("clickhouse-client")
    if client:
        s = server()
        cases.append(("clickhouse-client (same TSV)",
                      [client, "--host", s["host"], "--port", env_var("QV_TEST_CLICKHOUSE_TCP_PORT"), "--user", s["user"],
                       "--password", s["password"], "--format", "TabSeparatedWithNamesAndTypes", "--query", sql], None))
    for label, binary in builds:
        data, conn = data_dir_for(binary)
        lines = [{"id": 1, "cmd": "connections_connect", "args": {"id": conn}},
                 {"id": 2, "cmd": "db_queries_execute_stream",
                  "args": {"connectionId": conn, "query": sql, "options": {"queryId": "bench"}, "onEvent": 7}}]
        path = os.path.join(data, "requests.jsonl")
        with open(path, "w") as f:
            f.write("".join(json.dumps(line) + "\n" for line in lines))
        cases.append((f"qv-ipc {label}", [binary, "--data-dir", data, "--no-reveal-fallback", "--serial"], path))
    results = {label: [] for label, _, _ in cases}
    for _ in range(rounds):
        for label, command, path in cases:
            if path:
                with open(path) as f:
                    results[label].append(timed(command, f))
            else:
                results[label].append(timed(command))
    medians = {}
    for label, _, _ in cases:
        medians[label] = summary(label, [w for w, _, _ in results[label]], "s")
        summary("  CPU (user + system)", [c for _, _, c in results[label]], "s")
        summary("  peak RSS", [m / 1024 for _, m, _ in results[label]], "MiB")
    base = medians[cases[0][0]]
    for label, _, _ in cases[1:]:
        print(f"  {label} / curl = {medians[label] / base:.2f}x")
    print(f"  load after {load():.1f}")


def stream_ms(builds, rounds, rows):
    sql = stream_sql(rows)
    print(f"the stream inside qv-ipc, {rows:,} rows x 10 columns, {rounds} interleaved rounds, load {load():.1f}")
    cases = []
    for label, binary in builds:
        data, conn = data_dir_for(binary)
        path = os.path.join(data, "requests.jsonl")
        with open(path, "w") as f:
            f.write(json.dumps({"id": 1, "cmd": "connections_connect", "args": {"id": conn}}) + "\n")
            f.write(json.dumps({"id": 2, "cmd": "db_queries_execute_stream",
                                "args": {"connectionId": conn, "query": sql, "options": {"queryId": "ms"},
                                         "onEvent": 7}}) + "\n")
        cases.append((label, binary, data, path))
    curl, ours = [], {label: [] for label, _, _, _ in cases}
    for _ in range(rounds):
        curl.append(timed(curl_command(sql))[0])
        for label, binary, data, path in cases:
            # Only the last lines are kept: the done event carries the stream's own time.
            with open(path) as f:
                p = subprocess.Popen([binary, "--data-dir", data, "--no-reveal-fallback", "--serial"], stdin=f,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                tail = subprocess.run(["tail", "-c", "4096"], stdin=p.stdout, capture_output=True).stdout
                p.wait()
            m = re.search(rb'"type":"done","data":\{"totalStreamed":([0-9]+),"elapsedMs":([0-9]+)', tail)
            if not m or int(m.group(1)) != rows:
                raise SystemExit(f"{label}: the stream did not end with its rows")
            ours[label].append(int(m.group(2)) / 1000)
    base = summary("curl, whole run", curl, "s")
    for label, _, _, _ in cases:
        med = summary(f"stream in qv-ipc {label}", ours[label], "s")
        print(f"  {label} / curl = {med / base:.2f}x")
    print(f"  load after {load():.1f}")


# ---- digests: one text per value, the same for qv-ipc's JSON and the server's TSV ----

TSV_ESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "0": "\0", "a": "\a", "v": "\v", "e": "\x1b"}


def tsv_unescape(field):
    return re.sub(r"\\(.)", lambda m: TSV_ESCAPES.get(m.group(1), m.group(1)), field)


def norm(value, kind):
    """`kind`: f (a float), a (an array of integers), s (anything else, as text)."""
    if value is None:
        return "\\N"
    if kind == "f":
        return repr(float(value))
    if kind == "a":
        return "[" + ",".join(str(int(v)) for v in value) + "]"
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def kinds_of(types):
    return ["f" if t.startswith("Float") else "a" if t.startswith("Array") else "s" for t in types]


def digest(builds, rows):
    sql = stream_sql(rows)
    print(f"digest of every value, {rows:,} rows x 10 columns")
    tmp = tempfile.mkdtemp(prefix="qv-ch-digest-")
    tsv = os.path.join(tmp, "curl.tsv")
    subprocess.run(curl_command(sql, tsv), check=True)
    h = hashlib.sha256()
    count = 0
    with open(tsv, encoding="utf-8", newline="\n") as f:
        f.readline()
        kinds = kinds_of(f.readline().rstrip("\n").split("\t"))
        for line in f:
            fields = line.rstrip("\n").split("\t")
            cells = []
            for field, kind in zip(fields, kinds):
                if kind == "a":
                    cells.append(norm([v for v in field.strip("[]").split(",") if v], kind))
                else:
                    cells.append(norm(None if field == "\\N" else tsv_unescape(field), kind))
            h.update("\x1f".join(cells).encode())
            h.update(b"\x1e")
            count += 1
    os.remove(tsv)
    print(f"  curl:   {count} rows, {h.hexdigest()}")
    for label, binary in builds:
        data, conn = data_dir_for(binary)
        ipc = Ipc(data, binary=binary)
        ipc.call("connections_connect", {"id": conn})
        call = ipc.send("db_queries_execute_stream",
                        {"connectionId": conn, "query": sql, "options": {"queryId": "d"}, "onEvent": 3})
        prefix = ('{"id":%d,' % call).encode()
        h = hashlib.sha256()
        raw = hashlib.sha256()
        count = 0
        kinds = None
        while True:
            line = ipc.proc.stdout.readline()
            if not line or line.startswith(prefix):
                break
            if not line.startswith(b'{"channel":3,'):
                continue
            raw.update(re.sub(rb'"elapsedMs":[0-9]+', b'"elapsedMs":0', line))
            message = json.loads(line)["message"]
            if message["type"] == "meta":
                kinds = kinds_of([c.get("dataType") or c.get("type") or "" for c in message["data"]["columns"]])
            elif message["type"] == "rows":
                for row in message["data"]["rows"]:
                    h.update("\x1f".join(norm(v, k) for v, k in zip(row, kinds)).encode())
                    h.update(b"\x1e")
                    count += 1
            elif message["type"] == "error":
                raise SystemExit(f"stream failed: {message}")
        ipc.close()
        print(f"  qv-ipc {label}: {count} rows, {h.hexdigest()}; stream bytes {raw.hexdigest()[:16]}")


# ---- rows_list ----

def make_table():
    ch(f"CREATE DATABASE IF NOT EXISTS {BENCH_DB}")
    if ch(f"SELECT count() FROM system.tables WHERE database = '{BENCH_DB}' AND name = 't'").strip() == "1":
        if ch(f"SELECT count() FROM {BENCH_DB}.t").strip() == str(TABLE_ROWS):
            return
        ch(f"DROP TABLE {BENCH_DB}.t")
    ch(f"CREATE TABLE {BENCH_DB}.t (id UInt64, a String, b Int32, c Float64, d DateTime, e UInt8, "
       "f Decimal(12, 2), g String, h Int64, i Nullable(String)) ENGINE = MergeTree ORDER BY id")
    ch(f"INSERT INTO {BENCH_DB}.t SELECT number, concat('name ', toString(number)), number % 1000, number * 0.5, "
       f"toDateTime(1700000000 + number), number % 2, number * 1.25, hex(MD5(toString(number))), number * 7, "
       f"if(number % 3 = 0, NULL, 'x') FROM numbers({TABLE_ROWS})")


def rows_list(builds, rounds, per=50):
    make_table()
    print(f"rows_list on a warm connection, {BENCH_DB}.t ({TABLE_ROWS:,} rows x 10 columns), "
          f"{per} calls a round, {rounds} interleaved rounds, load {load():.1f}")
    procs = []
    for label, binary in builds:
        data, conn = data_dir_for(binary, BENCH_DB)
        ipc = Ipc(data, binary=binary)
        ipc.call("connections_connect", {"id": conn})
        procs.append((label, ipc, conn))
    for size in (50, 500):
        times = {label: [] for label, _, _ in procs}
        lines = {}
        for label, ipc, conn in procs:
            args = {"connectionId": conn, "databaseName": BENCH_DB, "table": "t", "page": 1, "pageSize": size}
            for _ in range(10):
                ipc.call("rows_list", args)
            lines[label] = (json.dumps({"id": 0, "cmd": "rows_list", "args": args}) + "\n").encode()
        for _ in range(rounds):
            for label, ipc, _ in procs:
                t0 = time.perf_counter()
                for _ in range(per):
                    ipc.proc.stdin.write(lines[label])
                    ipc.proc.stdin.flush()
                    answer = ipc.proc.stdout.readline()
                    while answer and not answer.startswith(b'{"id":0,'):
                        answer = ipc.proc.stdout.readline()
                times[label].append((time.perf_counter() - t0) / per)
                if b'"ok"' not in answer[:20]:
                    raise SystemExit(f"rows_list failed: {answer[:300]}")
        print(f" page of {size} rows:")
        medians = [summary(f"rows_list, {label}", times[label], "ms", 1e3) for label, _, _ in procs]
        # The answers' bytes, timings and ids taken out, the same from every build.
        answers = []
        for label, ipc, _ in procs:
            ipc.proc.stdin.write(lines[label])
            ipc.proc.stdin.flush()
            answer = ipc.proc.stdout.readline()
            while answer and not answer.startswith(b'{"id":0,'):
                answer = ipc.proc.stdout.readline()
            answer = re.sub(rb'"(executionTime|executionTimeMs)":[0-9]+', b"", answer)
            answers.append(hashlib.sha256(answer.replace(procs[0][2].encode(), b"")).hexdigest()[:16])
        print(f"  answer bytes: {', '.join(f'{label} {d}' for (label, _, _), d in zip(procs, answers))}")
        if len(medians) == 2:
            print(f"  {procs[1][0]} / {procs[0][0]} = {medians[1] / medians[0]:.2f}x")
    for _, ipc, _ in procs:
        ipc.close()
    print(f"  load after {load():.1f}")


def requests(builds, calls=5):
    """The statements one rows_list sends, seen in the process's own send() calls."""
    if not shutil.which("strace"):
        print("requests: strace is not installed")
        return
    make_table()
    for label, binary in builds:
        data, conn = data_dir_for(binary, BENCH_DB)
        args = {"connectionId": conn, "databaseName": BENCH_DB, "table": "t", "page": 1, "pageSize": 50}
        lines = [{"id": 1, "cmd": "connections_connect", "args": {"id": conn}}]
        lines += [{"id": 2 + k, "cmd": "rows_list", "args": args} for k in range(calls + 1)]
        path = os.path.join(data, "requests.jsonl")
        with open(path, "w") as f:
            f.write("".join(json.dumps(line) + "\n" for line in lines))
        log = os.path.join(data, "strace.txt")
        with open(path) as f:
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=sendto,write,sendmsg", "-s", "4096", "-o", log,
                            binary, "--data-dir", data, "--no-reveal-fallback", "--serial"], stdin=f,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        posts = []
        with open(log) as f:
            for line in f:
                m = re.search(r'"POST (/[^ ]*) HTTP', line)
                if m:
                    posts.append(m.group(1))
        # The statements themselves are the bodies; the query strings show their settings.
        per_call = (len(posts)) / (calls + 1)
        print(f"  {label}: {len(posts)} POSTs for connect + {calls + 1} rows_list calls (~{per_call:.1f} a call)")
        for p in posts[-8:]:
            print(f"    {p[:160]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", nargs="?", default="all", choices=["stream", "stream-ms", "digest", "rows-list", "requests", "all"])
    ap.add_argument("--after", default="build/dev/src/qv-ipc")
    ap.add_argument("--before")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH", help="another build to compare")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", type=int, default=1_000_000)
    a = ap.parse_args()
    builds = ([("before", a.before)] if a.before else []) + [tuple(b.split("=", 1)) for b in a.also] + [("after", a.after)]
    if a.mode in ("stream", "all"):
        stream(builds, a.rounds, a.rows)
    if a.mode in ("stream-ms", "all"):
        stream_ms(builds, a.rounds, a.rows)
    if a.mode in ("digest", "all"):
        digest(builds, a.rows)
    if a.mode in ("rows-list", "all"):
        rows_list(builds, a.rounds)
    if a.mode in ("requests", "all"):
        requests(builds)


if __name__ == "__main__":
    main()
