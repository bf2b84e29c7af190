#!/usr/bin/env python3
"""Drives the real qv-ipc process for the streaming benchmarks and checks (bench/ipc_stream_vs_cli.sh).

Everything goes through qv-ipc's standard input and output: the dispatcher, the stream channel
and qv-ipc's own writer, exactly as a caller sees them. Modes:

  setup DATA_DIR SQLITE_FILE PG_DATABASE   connections for both engines, automatic limit off;
                                           writes DATA_DIR/ids.json
  setup-mariadb DATA_DIR DATABASE          a MariaDB connection (QV_TEST_MYSQL_*) added to
                                           DATA_DIR/ids.json, automatic limit off (table t)
  requests DATA_DIR ENGINE KIND            request lines for `qv-ipc --serial` (connect, then a
                                           stream or an execute of the engine's big table)
  first-rows DATA_DIR ENGINE ROUNDS        time from the stream request to its first rows event
  digest DATA_DIR ENGINE OUT               a digest of every value the stream delivers
  check DATA_DIR ENGINE                    rows events, peak memory, auto limit 500, session
                                           transaction (PostgreSQL), cancel mid-stream
  slow-reader DATA_DIR ENGINE SECONDS      a reader draining standard output at 1 MB/s; the
                                           process's memory, sampled every second
  execute DATA_DIR ENGINE ROWS ROUNDS      db_queries_execute of ROWS rows: answer time and peak
                                           memory per row (works with older qv-ipc builds too)
  compare DATA_DIR ENGINE BEFORE QUERY     the bytes of an answer and of a stream (QUERY with its own
                                           limit) from an older qv-ipc build and from this one
  rounds RESULTS CLIENT                    the medians of whole-process rounds ("label wall-seconds
                                           peak-KiB" lines), each against the client's label and
                                           qv-ipc-after against qv-ipc-before

Standard library only. Timings are wall-clock; no mode fails on a time.
"""
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

QV_IPC = os.environ.get("QV_IPC", "build/release/src/qv-ipc")
TABLES = {"sqlite": "t", "postgres": "pgbench_accounts", "mariadb": "t"}


def env_var(name):
    value = os.environ.get(name)
    if value:
        return value
    path = os.environ.get("QV_TEST_ENV_FILE", "/tmp/qv-test-servers/env")
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(name + "="):
                return line.split("=", 1)[1].strip("'\"")
    raise SystemExit(f"{name} is not set and not in {path}")


def psql(url, command, capture=False):
    """One command through psql -At; its output when `capture`."""
    out = subprocess.run(["psql", url, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", command],
                         check=True, stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return out.stdout.decode().strip() if capture else None


def proc_status(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, value = line.split(":")
                out[key] = int(value.split()[0])
    return out


class Ipc:
    """One qv-ipc process; answers are matched by id, every other line goes to `on_line`."""

    def __init__(self, data_dir, args=(), binary=None):
        self.proc = subprocess.Popen([binary or QV_IPC, "--data-dir", data_dir, "--no-reveal-fallback", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0

    def send(self, cmd, args):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return self.next_id

    def wait(self, call_id, on_line=None):
        prefix = ('{"id":%d,' % call_id).encode()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit(f"qv-ipc ended before answering call {call_id}")
            if line.startswith(prefix):
                return json.loads(line)
            if on_line is not None:
                on_line(line)

    def call(self, cmd, args, on_line=None):
        answer = self.wait(self.send(cmd, args), on_line)
        if "err" in answer:
            raise SystemExit(f"{cmd} failed: {answer['err']}")
        return answer["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        return self.proc.wait()


def timed_lines(ipc, line, count):
    """Sends one request line `count` times, each after the answer before (answers with id 0, read
    undecoded); the seconds per call and the last answer line."""
    t0 = time.perf_counter()
    answer = b""
    for _ in range(count):
        ipc.proc.stdin.write(line)
        ipc.proc.stdin.flush()
        answer = ipc.proc.stdout.readline()
        while answer and not answer.startswith(b'{"id":0,'):
            answer = ipc.proc.stdout.readline()
    return (time.perf_counter() - t0) / count, answer


def ids(data_dir):
    with open(os.path.join(data_dir, "ids.json")) as f:
        return json.load(f)


def server_form(name, kind, prefix, database):
    """A stored connection to a test server of QV_TEST_<prefix>_*."""
    return {"name": name, "type": kind,
            "config": {"type": kind, "host": env_var(f"QV_TEST_{prefix}_HOST"),
                       "port": int(env_var(f"QV_TEST_{prefix}_PORT")), "database": database,
                       "auth": {"type": "password", "username": env_var(f"QV_TEST_{prefix}_USER"),
                                "password": env_var(f"QV_TEST_{prefix}_PASSWORD")}}}


def setup(data_dir, sqlite_file, pg_database):
    os.makedirs(data_dir, exist_ok=True)
    ipc = Ipc(data_dir)
    out = {}
    sqlite = {"name": "bench sqlite", "type": "sqlite", "config": {"type": "sqlite", "filePath": sqlite_file}}
    out["sqlite"] = ipc.call("connections_create", {"data": sqlite})["id"]
    out["postgres"] = ipc.call("connections_create", {"data": server_form("bench pg", "postgresql", "PG", pg_database)})["id"]
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
    ipc.close()
    with open(os.path.join(data_dir, "ids.json"), "w") as f:
        json.dump(out, f)


def setup_mariadb(data_dir, database):
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, "ids.json")
    out = ids(data_dir) if os.path.exists(path) else {}
    ipc = Ipc(data_dir)
    out["mariadb"] = ipc.call("connections_create",
                              {"data": server_form("bench mariadb", "mariadb", "MYSQL", database)})["id"]
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
    ipc.close()
    with open(path, "w") as f:
        json.dump(out, f)


def mariadb_text(value):
    """A MariaDB value as `mariadb --batch` prints it; JSON documents compared as documents."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() else repr(value)
    text = str(value)
    if text[:1] in ("{", "["):
        try:
            return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"))
        except ValueError:
            pass
    return text


def unescape_batch(field):
    """A field of `mariadb --batch` output: \\t, \\n, \\0 and \\\\ undone."""
    if "\\" not in field:
        return field
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append({"t": "\t", "n": "\n", "0": "\0", "\\": "\\"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def stream_args(conn, table, query_id, channel, extra=None):
    options = {"queryId": query_id}
    options.update(extra or {})
    return {"connectionId": conn, "query": f"select * from {table}", "options": options, "onEvent": channel}


def requests(data_dir, engine, kind):
    conn = ids(data_dir)[engine]
    lines = [{"id": 1, "cmd": "connections_connect", "args": {"id": conn}}]
    if kind == "stream":
        lines.append({"id": 2, "cmd": "db_queries_execute_stream", "args": stream_args(conn, TABLES[engine], "b", 7)})
    else:
        lines.append({"id": 2, "cmd": "db_queries_execute",
                      "args": {"connectionId": conn, "query": f"select * from {TABLES[engine]}"}})
    for line in lines:
        print(json.dumps(line))


def connect(data_dir, engine, args=()):
    ipc = Ipc(data_dir, args)
    conn = ids(data_dir)[engine]
    ipc.call("connections_connect", {"id": conn})
    return ipc, conn


def first_rows(data_dir, engine, rounds):
    times = []
    for r in range(rounds):
        ipc, conn = connect(data_dir, engine)
        started = time.perf_counter()
        call = ipc.send("db_queries_execute_stream", stream_args(conn, TABLES[engine], f"f{r}", 1))
        first = None
        while first is None:
            line = ipc.proc.stdout.readline()
            if line.startswith(b'{"channel":1,"message":{"type":"rows"'):
                first = time.perf_counter() - started
        ipc.wait(call)
        ipc.close()
        times.append(first * 1000)
    print(f"{engine} time to first rows event (ms), {rounds} rounds: median {statistics.median(times):.1f}, "
          f"min {min(times):.1f}, max {max(times):.1f}")


def normalise(value):
    """A value as text, the same for qv-ipc's JSON and the engines' clients."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "t" if value else "f"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def digest_rows(rows_iter):
    h = hashlib.sha256()
    count = 0
    for row in rows_iter:
        h.update("\x1f".join(normalise(v) for v in row).encode())
        h.update(b"\x1e")
        count += 1
    return count, h.hexdigest()


def digest(data_dir, engine, out_path):
    """The stream's values, digested; the stream's lines are kept in out_path for the caller."""
    ipc, conn = connect(data_dir, engine)

    def rows():
        call = ipc.send("db_queries_execute_stream", stream_args(conn, TABLES[engine], "d", 3))
        prefix = ('{"id":%d,' % call).encode()
        while True:
            line = ipc.proc.stdout.readline()
            if line.startswith(prefix):
                return
            if line.startswith(b'{"channel":3,'):
                message = json.loads(line)["message"]
                if message["type"] == "rows":
                    for row in message["data"]["rows"]:
                        if engine == "mariadb":
                            yield [mariadb_text(v) for v in row]
                            continue
                        # SQLite integers travel as text; the engines' clients print numbers.
                        yield [float(v) if engine == "sqlite" and isinstance(v, float) else v for v in row]
                elif message["type"] == "error":
                    raise SystemExit(f"stream failed: {message}")

    count, value = digest_rows(rows())
    ipc.close()
    with open(out_path, "w") as f:
        f.write(f"{count} {value}\n")
    print(f"qv-ipc {engine}: {count} rows, digest {value}")


def cli_digest(engine, source):
    """The same digest of sqlite3 -json (a JSON array), psql -At (| separated) or mariadb --batch
    --skip-column-names (tab separated) output."""
    if engine == "mariadb":
        def rows():
            with open(source) as f:
                for line in f:
                    yield [mariadb_text(None if v == "NULL" else unescape_batch(v))
                           for v in line.rstrip("\n").split("\t")]
        count, value = digest_rows(rows())
    elif engine == "sqlite":
        with open(source) as f:
            data = json.load(f)
        count, value = digest_rows([str(v) if isinstance(v, int) and not isinstance(v, bool) else v
                                    for v in row.values()] for row in data)
    else:
        def rows():
            with open(source) as f:
                for line in f:
                    yield line.rstrip("\n").split("|")
        count, value = digest_rows(rows())
    print(f"client {engine}: {count} rows, digest {value}")


def count_stream(ipc, call, channel, on_message=None):
    """Reads the stream's lines until its answer: rows events, rows and the last message."""
    prefix = ('{"id":%d,' % call).encode()
    head = ('{"channel":%d,' % channel).encode()
    events = rows = 0
    last = first = None
    while True:
        line = ipc.proc.stdout.readline()
        if line.startswith(prefix):
            return events, rows, first, last
        if not line.startswith(head):
            continue
        if line.startswith(head + b'"message":{"type":"rows"'):
            events += 1
            rows += line.count(b"],[") + 1 if b'"rows":[]' not in line else 0
            last = {"type": "rows"}
            if on_message:
                on_message(events)
        else:
            last = json.loads(line)["message"]
            if first is None:
                first = last


def check(data_dir, engine):
    table = TABLES[engine]
    # 1. Automatic limit off: the whole table in batches.
    ipc, conn = connect(data_dir, engine)
    base = proc_status(ipc.proc.pid)["VmRSS"]
    events, rows, meta, last = count_stream(ipc, ipc.send("db_queries_execute_stream", stream_args(conn, table, "c1", 5)), 5)
    status = proc_status(ipc.proc.pid)
    print(f"{engine}: {rows} rows in {events} rows events, ends with {last['type']}; RSS before {base // 1024} MiB, "
          f"peak {status['VmHWM'] // 1024} MiB")
    # 2. Automatic limit on (500).
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "true"})
    ipc.call("settings_set", {"key": "auto_limit.limit", "value": "500"})
    events, rows, meta, last = count_stream(ipc, ipc.send("db_queries_execute_stream", stream_args(conn, table, "c2", 6)), 6)
    print(f"{engine} with the automatic limit 500: {rows} rows in {events} rows events, autoLimitApplied "
          f"{meta['data']['autoLimitApplied']}, ends with {last['type']}")
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
    if engine == "postgres":
        # 3. Inside a session transaction.
        ipc.call("sessions_create", {"sessionId": "tx"})
        ipc.call("sessions_set_connection", {"sessionId": "tx", "connectionId": conn})
        ipc.call("sessions_begin_transaction", {"sessionId": "tx"})
        events, rows, meta, last = count_stream(
            ipc, ipc.send("db_queries_execute_stream", stream_args(conn, table, "c3", 8, {"sessionId": "tx"})), 8)
        status = proc_status(ipc.proc.pid)
        print(f"{engine} inside a session transaction: {rows} rows in {events} rows events, ends with {last['type']}; "
              f"peak {status['VmHWM'] // 1024} MiB")
        ipc.call("sessions_rollback_transaction", {"sessionId": "tx"})
    ipc.close()
    # 4. Cancel in the middle of the stream.
    latencies = []
    for r in range(5):
        ipc, conn = connect(data_dir, engine)
        call = ipc.send("db_queries_execute_stream", stream_args(conn, table, f"x{r}", 9))
        head = b'{"channel":9,"message":{"type":"rows"'
        seen = 0
        while seen < 20:
            if ipc.proc.stdout.readline().startswith(head):
                seen += 1
        active_before = server_statements(engine)
        sent = time.perf_counter()
        cancel_call = ipc.send("db_queries_cancel", {"queryId": f"x{r}"})
        error_at = answered_at = None
        outcome = None
        stream_answered = False
        while error_at is None or answered_at is None or not stream_answered:
            line = ipc.proc.stdout.readline()
            if not line:
                raise SystemExit("qv-ipc ended during the cancel")
            if line.startswith(b'{"channel":9,"message":{"type":"error"'):
                error_at = time.perf_counter() - sent
            elif line.startswith(b'{"channel":9,"message":{"type":"done"'):
                raise SystemExit("the stream ended before the cancel reached it")
            elif line.startswith(('{"id":%d,' % cancel_call).encode()):
                answered_at = time.perf_counter() - sent
                outcome = json.loads(line)["ok"]["outcome"]
            elif line.startswith(('{"id":%d,' % call).encode()):
                stream_answered = True
        # The read ends on its own worker right after the error event: poll for it briefly.
        active_after = server_statements(engine)
        polled = time.perf_counter()
        while active_after not in ("0", "-") and time.perf_counter() - polled < 5:
            time.sleep(0.01)
            active_after = server_statements(engine)
        gone_ms = (time.perf_counter() - sent) * 1000
        ipc.close()
        latencies.append((error_at * 1000, answered_at * 1000))
        print(f"{engine} cancel {r}: error event after {error_at * 1000:.1f} ms, cancel answered ({outcome}) after "
              f"{answered_at * 1000:.1f} ms; stream statements on the server before {active_before}, "
              f"after {active_after} (checked {gone_ms:.0f} ms after the cancel)")
    print(f"{engine} cancel, median error event {statistics.median(l[0] for l in latencies):.1f} ms, "
          f"max {max(l[0] for l in latencies):.1f} ms; median answer {statistics.median(l[1] for l in latencies):.1f} ms")


def server_statements(engine):
    """PostgreSQL backends busy with a stream's fetches (or inside its read transaction)."""
    if engine != "postgres":
        return "-"
    sql = ("select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
           "and (query like 'FETCH FORWARD % FROM qv_stream_%' or query like 'DECLARE qv_stream_%') "
           "and state <> 'idle'")
    out = subprocess.run(["psql", env_var("QV_TEST_PG_URL").rsplit("/", 1)[0] + "/" + os.environ.get("QV_BENCH_PG_DB", "qv_bench_stream"),
                          "-X", "-At", "-c", sql], capture_output=True, text=True)
    return out.stdout.strip() or out.stderr.strip()


def slow_reader(data_dir, engine, seconds):
    """Drains standard output at about 1 MB/s and samples the process's memory every second."""
    ipc, conn = connect(data_dir, engine)
    ipc.send("db_queries_execute_stream", stream_args(conn, TABLES[engine], "slow", 4))
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                samples.append(proc_status(ipc.proc.pid))
            except FileNotFoundError:
                return
            time.sleep(1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    fd = ipc.proc.stdout.fileno()
    read = 0
    started = time.perf_counter()
    while time.perf_counter() - started < seconds:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        read += len(chunk)
        # 64 KiB every 64 ms.
        target = started + read / 1_000_000
        pause = target - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
    done.set()
    sampler.join()
    ipc.proc.kill()
    ipc.proc.wait()
    rss = [s["VmRSS"] // 1024 for s in samples]
    print(f"{engine} reader at 1 MB/s for {seconds} s ({read / 1e6:.1f} MB read): RSS MiB per second {rss}; "
          f"peak {samples[-1]['VmHWM'] // 1024} MiB")


def execute(data_dir, engine, rows, rounds):
    times = []
    per_row = []
    for _ in range(rounds):
        ipc, conn = connect(data_dir, engine)
        ipc.call("db_queries_execute", {"connectionId": conn, "query": "select 1"})
        before = proc_status(ipc.proc.pid)
        started = time.perf_counter()
        call = ipc.send("db_queries_execute", {"connectionId": conn,
                                               "query": f"select * from {TABLES[engine]} limit {rows}",
                                               "options": {"autoLimit": {"mode": "disabled"}}})
        prefix = ('{"id":%d,' % call).encode()
        line = ipc.proc.stdout.readline()
        while not line.startswith(prefix):
            line = ipc.proc.stdout.readline()
        # The answer has arrived whole; reading it back is not part of its time.
        elapsed = time.perf_counter() - started
        after = proc_status(ipc.proc.pid)
        answer = json.loads(line)["ok"]
        ipc.close()
        if len(answer["rows"]) != rows:
            raise SystemExit(f"expected {rows} rows, got {len(answer['rows'])}")
        times.append(elapsed * 1000)
        per_row.append((after["VmHWM"] - before["VmRSS"]) * 1024 / rows)
    print(f"{engine} db_queries_execute of {rows} rows ({QV_IPC}), {rounds} rounds: answer median "
          f"{statistics.median(times):.0f} ms (min {min(times):.0f}, max {max(times):.0f}); peak memory per row median "
          f"{statistics.median(per_row):.0f} B (min {min(per_row):.0f}, max {max(per_row):.0f})")


def compare(data_dir, engine, before, query):
    outputs = []
    for binary in (before, QV_IPC):
        ipc = Ipc(data_dir, binary=binary)
        conn = ids(data_dir)[engine]
        ipc.call("connections_connect", {"id": conn})
        captured = []
        call = ipc.send("db_queries_execute", {"connectionId": conn, "query": query,
                                               "options": {"autoLimit": {"mode": "disabled"}}})
        prefix = ('{"id":%d,' % call).encode()
        line = ipc.proc.stdout.readline()
        while not line.startswith(prefix):
            line = ipc.proc.stdout.readline()
        captured.append(line)
        call = ipc.send("db_queries_execute_stream", {"connectionId": conn, "query": query,
                                                      "options": {"queryId": "cmp"}, "onEvent": 2})
        prefix = ('{"id":%d,' % call).encode()
        line = ipc.proc.stdout.readline()
        while not line.startswith(prefix):
            if line.startswith(b'{"channel":2,'):
                captured.append(line)
            line = ipc.proc.stdout.readline()
        ipc.close()
        text = b"".join(captured)
        text = re.sub(rb'"executionTime":[0-9]+,', b"", text)
        text = re.sub(rb'"elapsedMs":[0-9]+', b'"elapsedMs":0', text)
        outputs.append(text)
    same = outputs[0] == outputs[1]
    print(f"{engine}: {query!r}: {len(outputs[0])} bytes from {before}, {len(outputs[1])} from {QV_IPC}: "
          f"{'byte-identical' if same else 'DIFFERENT'}")
    if not same:
        for i, (a, b) in enumerate(zip(outputs[0], outputs[1])):
            if a != b:
                print(f"  first difference at byte {i}: {outputs[0][max(0, i - 80):i + 80]!r} vs {outputs[1][max(0, i - 80):i + 80]!r}")
                break


def rounds(results, client):
    runs = {}
    with open(results) as f:
        for line in f:
            label, wall, rss = line.split()
            runs.setdefault(label, []).append((float(wall), int(rss)))
    print(f"{len(runs[client])} interleaved rounds, output to /dev/null; load {os.getloadavg()[0]:.1f}")
    med = {}
    for label, timed in runs.items():
        walls = [w for w, _ in timed]
        peaks = [r / 1024 for _, r in timed]
        med[label] = statistics.median(walls)
        print(f"{label:18} wall median {med[label]:6.2f} s (min {min(walls):.2f}, max {max(walls):.2f}); "
              f"peak RSS median {statistics.median(peaks):6.1f} MiB (max {max(peaks):.1f})")
    for label in med:
        if label != client:
            print(f"  {label} / {client} = {med[label] / med[client]:.2f}x")
    if "qv-ipc-before" in med and "qv-ipc-after" in med:
        print(f"  after / before = {med['qv-ipc-after'] / med['qv-ipc-before']:.2f}x")


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "setup":
        setup(argv[2], argv[3], argv[4])
    elif mode == "setup-mariadb":
        setup_mariadb(argv[2], argv[3])
    elif mode == "requests":
        requests(argv[2], argv[3], argv[4])
    elif mode == "first-rows":
        first_rows(argv[2], argv[3], int(argv[4]))
    elif mode == "digest":
        digest(argv[2], argv[3], argv[4])
    elif mode == "cli-digest":
        cli_digest(argv[2], argv[3])
    elif mode == "check":
        check(argv[2], argv[3])
    elif mode == "slow-reader":
        slow_reader(argv[2], argv[3], int(argv[4]))
    elif mode == "execute":
        execute(argv[2], argv[3], int(argv[4]), int(argv[5]))
    elif mode == "compare":
        compare(argv[2], argv[3], argv[4], argv[5])
    elif mode == "rounds":
        rounds(argv[2], argv[3])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
