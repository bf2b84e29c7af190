#!/usr/bin/env python3
"""The fixed cost of one call through the real qv-ipc process, side by side with the engines' own
clients in the same run (rounds interleaved; median, min and max; the machine's load printed).

  trivial     settings_list one at a time (round trip, beside the same line echoed by cat: the
              harness's floor) and 2,000 written at once (answers/s)
  startup     qv-ipc start on an existing store until its first answer, against psql -c 'select 1'
  rows-list   rows_list page 1 (500 rows) on a warm connection, PostgreSQL and SQLite, against the
              same SELECT repeated in one psql -At / sqlite3 session (time per statement)
  cancel      db_queries_cancel of pg_sleep until pg_stat_activity no longer shows it, against
              psql running pg_sleep and SIGINT
  execute     db_queries_execute of 1,000,000 rows x 10 columns, automatic limit off: time against
              the stream of the same rows, peak memory against the answer's size
  all         every mode

  bench/call_cost.py [MODE] [--rounds N] [--qv-ipc PATH] [--engine postgres|sqlite]

--engine picks the engine of the execute mode (PostgreSQL by default). QV_BENCH_DB names the
benchmark's PostgreSQL database, so that two runs at once do not drop each other's.

Needs the PostgreSQL test server (QV_TEST_PG_* or /tmp/qv-test-servers/env), psql and sqlite3.
Standard library only; no mode fails on a time.
"""
import argparse
import json
import os
import select
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ipc_bench  # noqa: E402
from ipc_bench import Ipc, env_var  # noqa: E402

BENCH_DB = os.environ.get("QV_BENCH_DB", "qv_bench_call_cost")
ROWS = 100_000


def load():
    return os.getloadavg()[0]


def summary(name, values, unit, scale=1.0):
    v = [x * scale for x in values]
    print(f"  {name:<34} median {statistics.median(v):10.3f} {unit}  min {min(v):10.3f}  max {max(v):10.3f}")
    return statistics.median(v)


def pg_env():
    env = dict(os.environ)
    env.update(PGHOST=env_var("QV_TEST_PG_HOST"), PGPORT=env_var("QV_TEST_PG_PORT"),
               PGUSER=env_var("QV_TEST_PG_USER"), PGPASSWORD=env_var("QV_TEST_PG_PASSWORD"))
    return env


def psql(sql, db="postgres", **kw):
    return subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql],
                          env=pg_env(), check=True, capture_output=True, text=True, **kw).stdout


class RawIpc:
    """qv-ipc over raw pipes: one write and reads until the answer line, no Python buffering."""

    def __init__(self, data_dir, command=None):
        command = command or [ipc_bench.QV_IPC, "--data-dir", data_dir, "--no-reveal-fallback"]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     bufsize=0)
        self.out = self.proc.stdout.fileno()
        self.inp = self.proc.stdin.fileno()
        self.buf = b""

    def lines(self, count):
        got = 0
        while got < count:
            chunk = os.read(self.out, 1 << 20)
            if not chunk:
                raise SystemExit("qv-ipc ended early")
            got += chunk.count(b"\n")
        return got

    def roundtrip(self, line):
        os.write(self.inp, line)
        self.lines(1)

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.wait()


def trivial(data_dir, rounds):
    print(f"trivial command (settings_list), load {load():.1f}")
    ipc = RawIpc(data_dir)
    line = b'{"id":1,"cmd":"settings_list","args":{}}\n'
    for _ in range(200):
        ipc.roundtrip(line)
    # The harness's own floor: the same line through a process that only echoes it.
    echo = RawIpc(data_dir, ["stdbuf", "-o0", "cat"])
    singles, floors, rates = [], [], []
    for _ in range(rounds):
        for target, out in ((ipc, singles), (echo, floors)):
            t = []
            for _ in range(2000):
                t0 = time.perf_counter()
                target.roundtrip(line)
                t.append(time.perf_counter() - t0)
            out.append(statistics.median(t))
        batch = line * 2000
        t0 = time.perf_counter()
        # Written beside the reading, as a caller that drains its answers does.
        writer = threading.Thread(target=os.write, args=(ipc.inp, batch))
        writer.start()
        ipc.lines(2000)
        writer.join()
        rates.append(2000 / (time.perf_counter() - t0))
    ipc.close()
    echo.close()
    a = summary("one at a time, round trip", singles, "us", 1e6)
    b = summary("the same through cat (floor)", floors, "us", 1e6)
    print(f"  qv-ipc's own part of a round trip {a - b:.1f} us")
    summary("2,000 pipelined", rates, "/s")
    print(f"  goals: round trip <= 50 us, pipelined >= 40,000/s; load after {load():.1f}")


def startup(data_dir, rounds):
    print(f"start-up to the first answer, load {load():.1f}")
    line = b'{"id":1,"cmd":"settings_list","args":{}}\n'
    ours, theirs = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        p = subprocess.Popen([ipc_bench.QV_IPC, "--data-dir", data_dir, "--no-reveal-fallback"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        os.write(p.stdin.fileno(), line)
        os.read(p.stdout.fileno(), 1 << 16)
        ours.append(time.perf_counter() - t0)
        p.stdin.close()
        p.wait()
        t0 = time.perf_counter()
        psql("select 1")
        theirs.append(time.perf_counter() - t0)
    a = summary("qv-ipc", ours, "ms", 1e3)
    b = summary("psql -c 'select 1'", theirs, "ms", 1e3)
    print(f"  ratio {a / b:.2f} (goal <= 1.0); load after {load():.1f}")


def make_fixtures(tmp):
    psql(f"DROP DATABASE IF EXISTS {BENCH_DB}")
    psql(f"CREATE DATABASE {BENCH_DB}")
    ddl = ("CREATE TABLE t (id bigint PRIMARY KEY, a text, b integer, c double precision, d timestamp, "
           "e boolean, f numeric(12,2), g text, h bigint, i text)")
    fill = (f"INSERT INTO t SELECT n, 'name ' || n, n % 1000, n * 0.5, timestamp '2024-01-01' + n * interval '1 s', "
            f"n % 2 = 0, n * 1.25, md5(n::text), n * 7, 'x' FROM generate_series(1, {ROWS}) n")
    psql(ddl + "; " + fill + "; ANALYZE t", db=BENCH_DB)
    path = os.path.join(tmp, "rows.db")
    db = sqlite3.connect(path)
    db.execute(ddl.replace("bigint PRIMARY KEY", "INTEGER PRIMARY KEY").replace("double precision", "REAL")
               .replace("numeric(12,2)", "NUMERIC").replace("boolean", "INTEGER").replace("timestamp", "TEXT"))
    db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)",
                   ((n, f"name {n}", n % 1000, n * 0.5, f"2024-01-01 00:00:{n % 60:02d}", n % 2, n * 1.25,
                     f"{n:032x}", n * 7, "x") for n in range(1, ROWS + 1)))
    db.commit()
    db.close()
    return path


def connections(ipc, sqlite_file):
    tag = time.time_ns()
    pg = {"name": f"cost pg {tag}", "type": "postgresql",
          "config": {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"), "port": int(env_var("QV_TEST_PG_PORT")),
                     "database": BENCH_DB,
                     "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                              "password": env_var("QV_TEST_PG_PASSWORD")}}}
    lite = {"name": f"cost sqlite {tag}", "type": "sqlite", "config": {"type": "sqlite", "filePath": sqlite_file}}
    ids = {}
    for key, form in (("postgres", pg), ("sqlite", lite)):
        ids[key] = ipc.call("connections_create", {"data": form})["id"]
        ipc.call("connections_connect", {"id": ids[key]})
    return ids


def rows_list(data_dir, sqlite_file, rounds):
    print(f"rows_list page 1 (500 rows), warm connection, load {load():.1f}")
    ipc = Ipc(data_dir)
    ids = connections(ipc, sqlite_file)
    per = 50
    select_sql = "SELECT * FROM t ORDER BY id LIMIT 500 OFFSET 0;\n"
    for engine, db in (("postgres", BENCH_DB), ("sqlite", "main")):
        args = {"connectionId": ids[engine], "databaseName": db, "table": "t", "page": 1, "pageSize": 500}
        for _ in range(20):
            ipc.call("rows_list", args)
        # Timed calls read the answer line without decoding it, as psql's output is not decoded.
        line = (json.dumps({"id": 0, "cmd": "rows_list", "args": args}) + "\n").encode()
        ours, theirs = [], []
        for _ in range(rounds):
            per_call, answer = ipc_bench.timed_lines(ipc, line, per)
            ours.append(per_call)
            if b'"ok"' not in answer[:20]:
                raise SystemExit(f"rows_list failed: {answer[:300]}")
            if engine == "postgres":
                cmd = ["psql", "-X", "-q", "-At", "-d", BENCH_DB]
                env = pg_env()
            else:
                cmd = ["sqlite3", sqlite_file]
                env = None
            # One session: its start is timed with one statement and taken off.
            t0 = time.perf_counter()
            subprocess.run(cmd, input=select_sql, env=env, check=True, capture_output=True, text=True)
            one = time.perf_counter() - t0
            t0 = time.perf_counter()
            subprocess.run(cmd, input=select_sql * (per + 1), env=env, check=True, capture_output=True, text=True)
            theirs.append((time.perf_counter() - t0 - one) / per)
        a = summary(f"{engine}: rows_list", ours, "ms", 1e3)
        b = summary(f"{engine}: same SELECT, own client", theirs, "ms", 1e3)
        print(f"  {engine} ratio {a / b:.2f} (goal <= 1.5)")
    ipc.close()
    print(f"  load after {load():.1f}")


class Poller:
    """One psql session answering pg_stat_activity polls line by line (a new psql per poll costs
    tens of milliseconds, more than what is measured)."""

    def __init__(self):
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-At", "-d", "postgres"], env=pg_env(), text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     bufsize=1)

    def gone(self, marker):
        self.proc.stdin.write(f"SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%{marker}%' "
                              f"AND state = 'active' AND pid <> pg_backend_pid();\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "0"

    def wait_gone(self, marker, limit=10.0):
        t_end = time.perf_counter() + limit
        while time.perf_counter() < t_end:
            if self.gone(marker):
                return time.perf_counter()
        raise SystemExit("the statement did not end")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def cancel(data_dir, sqlite_file, rounds):
    print(f"cancel of pg_sleep until the server shows it gone, load {load():.1f}")
    ipc = Ipc(data_dir)
    ids = connections(ipc, sqlite_file)
    poll = Poller()
    ours, theirs, ours_answer, theirs_answer, ours_polled = [], [], [], [], []
    for r in range(rounds):
        marker = f"cost_cancel_{os.getpid()}_{r}"
        qid = f"q{r}"
        call = ipc.send("db_queries_execute", {"connectionId": ids["postgres"],
                                               "query": f"SELECT pg_sleep(30) /* {marker} */",
                                               "options": {"queryId": qid}})
        while poll.gone(marker):
            time.sleep(0.01)
        t0 = time.perf_counter()
        seen = []
        # The statement's own answer may come while the cancel's is awaited: keep it.
        ipc.wait(ipc.send("db_queries_cancel", {"queryId": qid}), on_line=seen.append)
        ours_answer.append(time.perf_counter() - t0)
        t1 = poll.wait_gone(marker)
        ours.append(t1 - t0)
        if not any(line.startswith(('{"id":%d,' % call).encode()) for line in seen):
            ipc.wait(call)
        # The same cancel polled from the moment it is sent, as psql's side is below.
        marker = f"cost_polled_{os.getpid()}_{r}"
        call = ipc.send("db_queries_execute", {"connectionId": ids["postgres"],
                                               "query": f"SELECT pg_sleep(30) /* {marker} */",
                                               "options": {"queryId": qid + "p"}})
        while poll.gone(marker):
            time.sleep(0.01)
        t0 = time.perf_counter()
        cancel_call = ipc.send("db_queries_cancel", {"queryId": qid + "p"})
        t1 = poll.wait_gone(marker)
        ours_polled.append(t1 - t0)
        seen = []
        ipc.wait(cancel_call, on_line=seen.append)
        if not any(line.startswith(('{"id":%d,' % call).encode()) for line in seen):
            ipc.wait(call)
        marker = f"cost_psql_{os.getpid()}_{r}"
        p = subprocess.Popen(["psql", "-X", "-q", "-d", BENCH_DB, "-c", f"SELECT pg_sleep(30) /* {marker} */"],
                             env=pg_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # psql's own answer to the cancel: its error line, noted as it arrives.
        reported = []
        reader = threading.Thread(target=lambda: (p.stderr.readline(), reported.append(time.perf_counter())))
        reader.start()
        while poll.gone(marker):
            time.sleep(0.01)
        t0 = time.perf_counter()
        p.send_signal(signal.SIGINT)
        t1 = poll.wait_gone(marker)
        theirs.append(t1 - t0)
        reader.join()
        theirs_answer.append(reported[0] - t0)
        p.wait()
    poll.close()
    ipc.close()
    a = summary("db_queries_cancel", ours, "ms", 1e3)
    b = summary("psql + SIGINT", theirs, "ms", 1e3)
    print(f"  ratio {a / b:.2f} (goal <= 1.2); both include one poll of pg_stat_activity on an open session")
    # The poll above starts on our side only once the answer is in, on psql's side at once: polled
    # from the send on both sides, and to each side's own answer, the cancel itself compares.
    e = summary("db_queries_cancel, polled at once", ours_polled, "ms", 1e3)
    print(f"  ratio {e / b:.2f} against psql + SIGINT")
    c = summary("db_queries_cancel, to its answer", ours_answer, "ms", 1e3)
    d = summary("psql + SIGINT, to its error line", theirs_answer, "ms", 1e3)
    print(f"  ratio {c / d:.2f}; load after {load():.1f}")


def execute_whole(data_dir, sqlite_file, rounds, engine="postgres"):
    """db_queries_execute of 1,000,000 rows x 10 columns with the automatic limit off, against the
    stream of the same rows; a fresh qv-ipc per side and round, its peak memory against the
    answer's size."""
    print(f"db_queries_execute of 1,000,000 rows x 10 columns ({engine}), automatic limit off, load {load():.1f}")
    if engine == "postgres":
        psql("DROP TABLE IF EXISTS t1m; CREATE TABLE t1m AS SELECT n AS id, 'name ' || n AS a, n % 1000 AS b, "
             "n * 0.5 AS c, timestamp '2024-01-01' + n * interval '1 s' AS d, n % 2 = 0 AS e, (n * 1.25)::numeric(12,2) AS f, "
             "md5(n::text) AS g, n * 7 AS h, 'x' AS i FROM generate_series(1, 1000000) n", db=BENCH_DB)
    else:
        db = sqlite3.connect(sqlite_file)
        db.execute("DROP TABLE IF EXISTS t1m")
        db.execute("CREATE TABLE t1m (id INTEGER, a TEXT, b INTEGER, c REAL, d TEXT, e INTEGER, f NUMERIC, g TEXT, "
                   "h INTEGER, i TEXT)")
        db.executemany("INSERT INTO t1m VALUES (?,?,?,?,?,?,?,?,?,?)",
                       ((n, f"name {n}", n % 1000, n * 0.5, f"2024-01-01 00:00:{n % 60:02d}", n % 2, n * 1.25,
                         f"{n:032x}", n * 7, "x") for n in range(1, 1_000_001)))
        db.commit()
        db.close()
    query = "SELECT * FROM t1m"
    whole_t, whole_peak, stream_t, stream_peak, sizes = [], [], [], [], []
    for r in range(rounds):
        for side in ("whole", "stream"):
            ipc = Ipc(data_dir)
            ids = connections(ipc, sqlite_file)
            ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
            t0 = time.perf_counter()
            if side == "whole":
                call = ipc.send("db_queries_execute", {"connectionId": ids[engine], "query": query,
                                                       "options": {"autoLimit": {"mode": "disabled"}}})
                prefix = ('{"id":%d,' % call).encode()
                line = ipc.proc.stdout.readline()
                while not line.startswith(prefix):
                    line = ipc.proc.stdout.readline()
                whole_t.append(time.perf_counter() - t0)
                sizes.append(len(line))
                whole_peak.append(ipc_bench.proc_status(ipc.proc.pid)["VmHWM"] * 1024)
                if b'"ok":{' not in line[:40]:
                    raise SystemExit(f"the whole answer failed: {line[:300]!r}")
            else:
                call = ipc.send("db_queries_execute_stream",
                                ipc_bench.stream_args(ids[engine], "t1m", f"s{r}", 5))
                _, rows, _, _ = ipc_bench.count_stream(ipc, call, 5)
                stream_t.append(time.perf_counter() - t0)
                stream_peak.append(ipc_bench.proc_status(ipc.proc.pid)["VmHWM"] * 1024)
                if rows != 1_000_000:
                    raise SystemExit(f"the stream gave {rows} rows")
            # Connections are named once per store: the next round makes them again.
            for cid in ids.values():
                ipc.call("connections_delete", {"id": cid})
            ipc.close()
    answer = statistics.median(sizes)
    a = summary("whole answer", whole_t, "s")
    b = summary("stream of the same rows", stream_t, "s")
    summary("whole answer: peak memory", whole_peak, "MB", 1e-6)
    summary("stream: peak memory", stream_peak, "MB", 1e-6)
    print(f"  answer {answer / 1e6:.1f} MB; peak / answer {statistics.median(whole_peak) / answer:.2f} (goal <= 2); "
          f"time / stream {a / b:.2f} (goal <= 1.5); load after {load():.1f}")
    if engine == "postgres":
        psql("DROP TABLE IF EXISTS t1m", db=BENCH_DB)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", nargs="?", default="all", choices=["trivial", "startup", "rows-list", "cancel", "execute", "all"])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--qv-ipc")
    ap.add_argument("--engine", default="postgres", choices=["postgres", "sqlite"])
    a = ap.parse_args()
    if a.qv_ipc:
        ipc_bench.QV_IPC = a.qv_ipc
    with tempfile.TemporaryDirectory(prefix="qv-call-cost-") as tmp:
        data_dir = os.path.join(tmp, "data")
        os.makedirs(data_dir)
        Ipc(data_dir).close()  # the store exists before any timing
        needs_db = a.mode in ("rows-list", "cancel", "execute", "all")
        sqlite_file = make_fixtures(tmp) if needs_db else None
        try:
            if a.mode in ("trivial", "all"):
                trivial(data_dir, a.rounds)
            if a.mode in ("startup", "all"):
                startup(data_dir, a.rounds)
            if a.mode in ("rows-list", "all"):
                rows_list(data_dir, sqlite_file, a.rounds)
            if a.mode in ("cancel", "all"):
                cancel(data_dir, sqlite_file, a.rounds)
            if a.mode in ("execute", "all"):
                execute_whole(data_dir, sqlite_file, min(a.rounds, 3), a.engine)
        finally:
            if needs_db:
                psql(f"DROP DATABASE IF EXISTS {BENCH_DB} WITH (FORCE)")


if __name__ == "__main__":
    main()
