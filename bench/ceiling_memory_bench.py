#!/usr/bin/env python3
"""Peak memory of reads past the ceiling of one answer ("query.max_result_bytes"), per engine.

Usage: bench/ceiling_memory_bench.py [QV_IPC_BINARY ...]
QV_BENCH_ENGINES=sqlite,postgres,mysql,clickhouse,mongodb,redis picks the cases (redis: LRANGE and
MCP get_key); QV_BENCH_SKIP_MCP=1 leaves MCP get_key out.

For each qv-ipc build given (default: build/dev/src/qv-ipc), each engine of the test servers
(QV_TEST_* from the environment or /tmp/qv-test-servers/env) and each ceiling (64 MiB, 256 MiB),
a fresh qv-ipc process reads rows of 1 and of 50 columns that never end before the ceiling
(db_queries_execute, automatic limit off) and ends with the ceiling's QUERY_001. Printed: the
growth of the process's peak resident memory (VmHWM) from after connecting to after the answer,
and that growth against the ceiling (the goal: at most 1.5). Then a PostgreSQL stream of
3,000 rows of 1 MB (goal: flat, at most 100 MB of growth), one 200 MB PostgreSQL cell read whole
(autocommit and inside a session's transaction; at the default ceiling and past 64 MiB), and MCP
get_key of a 200 MB string and of a 2,000,000-field hash at the default settings (goal: under
100 MB of growth and 5 s), after a Redis LRANGE of 1,000,000 elements at each ceiling.
MongoDB reads come from a scripted wire peer started in this process (Debian python3-mockupdb, so
run the script with /usr/bin/python3;
skipped without it): documents of one 32 KiB field, or of 50 fields of 655 bytes, served without
end in batches of 256 (a whole read keeps at most 10,000 documents, so narrow documents never
reach these ceilings); then reads that end under the ceiling, of as many documents as make 45%
of it in BSON (what a count of twice the BSON size lets through), answered whole or refused.
QV_BENCH_ONE_ANSWER=1 runs instead the cases of one answer under one ceiling, at 16 MiB, 64 MiB
and the default (QV_BENCH_SKIP_DEFAULT=1 leaves the default out; QV_BENCH_ENGINES also takes
"history"): a transaction batch of eight reads of 1 MB rows, each 40% of the ceiling (goal:
growth at most 1.5x the ceiling, answered with the ceiling's error); streams of 500 and 3,000
rows of 1 MB under the automatic limits 500 and 5,000 (goal: at most 100 MB of growth); history_list
of 60 stored entries of 4 MiB; a MongoDB distinct answering a 12 MB reply (also at 4 MiB).
Standard library only besides that peer; no figure fails the run.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_bench import Ipc, env_var, proc_status  # noqa: E402

MIB = 1 << 20
CEILINGS = [64 * MIB, 256 * MIB]


def columns_sql(width, first, as_text):
    """`width` columns from the integer expression `first`."""
    cols = []
    for i in range(width):
        expr = f"{first} + {i}" if i else first
        cols.append(f"cast(({expr}) as {as_text}) as c{i}" if as_text else f"({expr}) as c{i}")
    return ", ".join(cols)


def server_form(engine_type, prefix, database=True):
    """The connection form of a test server from its QV_TEST_<prefix>_* variables."""
    form = {"type": engine_type, "host": env_var(f"QV_TEST_{prefix}_HOST"), "port": int(env_var(f"QV_TEST_{prefix}_PORT")),
            "auth": {"type": "password", "username": env_var(f"QV_TEST_{prefix}_USER"),
                     "password": env_var(f"QV_TEST_{prefix}_PASSWORD")}}
    if database:
        form["database"] = env_var(f"QV_TEST_{prefix}_DATABASE")
    return form


def engine_forms():
    forms = {}
    forms["sqlite"] = ({"type": "sqlite", "filePath": os.path.join(tempfile.gettempdir(), "qv-i85-ceiling.db")},
                       lambda w: "with recursive n(x) as (select 1 union all select x + 1 from n) "
                                 f"select {columns_sql(w, 'x', None)} from n")
    servers = [
        ("postgres", "postgresql", "PG", True,
         lambda w: f"select {columns_sql(w, 'g', None)} from (select generate_series(1, 1000000000) g) s"),
        ("mysql", "mysql", "MYSQL", True, lambda w: f"select {columns_sql(w, 'seq', None)} from seq_1_to_1000000000"),
        ("clickhouse", "clickhouse", "CLICKHOUSE", False,
         lambda w: f"select {columns_sql(w, 'number', None)} from system.numbers limit 500000000"),
    ]
    for engine, engine_type, prefix, database, sql_of in servers:
        try:
            forms[engine] = (server_form(engine_type, prefix, database), sql_of)
        except SystemExit:
            pass
    try:
        peer = mongo_peer()
        uri = f"mongodb://127.0.0.1:{peer.port}/bench?directConnection=true&socketTimeoutMS=30000"
        forms["mongodb"] = ({"type": "mongodb", "connectionString": uri}, lambda w: f"db.w{w}_0.find()")
    except ImportError:
        print("MongoDB: mockupdb is not importable (python3-mockupdb; run with /usr/bin/python3); skipped")
    return forms


def mongo_peer():
    """A wire peer answering db.w<width>_<count>.find() with `count` documents of `width` fields
    (endless for count 0), in batches of 256."""
    import itertools

    from bson import Int64
    from mockupdb import MockupDB

    hello = {'ismaster': True, 'isWritablePrimary': True, 'minWireVersion': 0, 'maxWireVersion': 13,
             'maxBsonObjectSize': 16777216, 'maxMessageSizeBytes': 48000000, 'maxWriteBatchSize': 100000, 'ok': 1}
    server = MockupDB(port=0, auto_ismaster=hello)
    server.autoresponds('hello', **hello)
    server.autoresponds('ping', ok=1)
    server.autoresponds('endSessions', ok=1)
    docs = {w: {f"c{i}": "x" * (32768 // w) for i in range(w)} for w in (1, 50)}
    ids = itertools.count(1)
    cursors = {}  # id -> [collection, width, documents left or None]

    def batch(cursor_id, key):
        name, width, left = cursors[cursor_id]
        n = 256 if left is None else min(256, left)
        if left is not None:
            cursors[cursor_id][2] = left - n
        more = left is None or left - n > 0
        return {'id': Int64(cursor_id if more else 0), 'ns': f'bench.{name}', key: [docs[width]] * n}

    def serve(request):
        name = request.command_name
        if name == 'find':
            coll = request.doc['find']
            width, count = (int(x) for x in coll[1:].split('_'))
            cursor_id = next(ids)
            cursors[cursor_id] = [coll, width, count or None]
            return request.ok(cursor=batch(cursor_id, 'firstBatch'))
        if name == 'getMore':
            return request.ok(cursor=batch(int(request.doc['getMore']), 'nextBatch'))
        if name == 'killCursors':
            return request.ok(cursorsKilled=[])
        if name == 'distinct':
            # 12,000 values of 1,000 bytes: a reply of about 12 MB.
            return request.ok(values=[f"{i:08d}" + "x" * 992 for i in range(12000)])
        return False

    server.autoresponds(serve)
    server.run()
    return server


def fresh(binary, settings):
    data = tempfile.mkdtemp(prefix="qv-i85-bench-")
    ipc = Ipc(data, binary=binary)
    ipc.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
    for key, value in settings.items():
        ipc.call("settings_set", {"key": key, "value": value})
    return ipc


def connect(ipc, engine, config):
    conn = ipc.call("connections_create", {"data": {"name": engine, "type": config["type"], "config": config}})["id"]
    ipc.call("connections_connect", {"id": conn})
    return conn


def read_past(binary, engine, config, sql, ceiling):
    ipc = fresh(binary, {"query.max_result_bytes": str(ceiling)})
    conn = connect(ipc, engine, config)
    before = proc_status(ipc.proc.pid)["VmHWM"]
    started = time.perf_counter()
    answer = ipc.wait(ipc.send("db_queries_execute", {"connectionId": conn, "query": sql}))
    seconds = time.perf_counter() - started
    peak = proc_status(ipc.proc.pid)["VmHWM"]
    ipc.close()
    outcome = answer.get("err", {}).get("code", "ok") if isinstance(answer.get("err"), dict) else (
        "ok" if "ok" in answer else str(answer.get("err"))[:40])
    return (peak - before) * 1024, seconds, outcome


def pg_stream(binary, config):
    ipc = fresh(binary, {})
    conn = connect(ipc, "postgres", config)
    before = proc_status(ipc.proc.pid)["VmHWM"]
    sql = "select g, repeat('x', 1048576) from generate_series(1, 3000) g"
    call = ipc.send("db_queries_execute_stream",
                    {"connectionId": conn, "query": sql, "options": {"queryId": "s"}, "onEvent": 9})
    ipc.wait(call)
    peak = proc_status(ipc.proc.pid)["VmHWM"]
    ipc.close()
    return (peak - before) * 1024


def pg_large_cell(binary, config, in_transaction, ceiling=None):
    """One 200 MB cell read whole (db_queries_execute, or a session's statement inside its open
    transaction): peak growth, seconds and the outcome."""
    ipc = fresh(binary, {} if ceiling is None else {"query.max_result_bytes": str(ceiling)})
    conn = connect(ipc, "postgres", config)
    sql = "select repeat('x', 200 * 1048576) as big"
    if in_transaction:
        ipc.call("sessions_create", {"sessionId": "s"})
        ipc.call("sessions_set_connection", {"sessionId": "s", "connectionId": conn})
        ipc.call("sessions_begin_transaction", {"sessionId": "s"})
        cmd, args = "sessions_execute_query", {"sessionId": "s", "query": sql}
    else:
        cmd, args = "db_queries_execute", {"connectionId": conn, "query": sql}
    before = proc_status(ipc.proc.pid)["VmHWM"]
    started = time.perf_counter()
    answer = ipc.wait(ipc.send(cmd, args))
    seconds = time.perf_counter() - started
    peak = proc_status(ipc.proc.pid)["VmHWM"]
    ipc.close()
    err = answer.get("err")
    outcome = "ok" if "ok" in answer else (err.get("code") if isinstance(err, dict) else str(err)[:40])
    return (peak - before) * 1024, seconds, outcome


WIDE_ROWS = {
    "postgres": lambda n: f"select g, repeat('x', 1048576) as pad from generate_series(1, {n}) g",
    "mysql": lambda n: f"select seq, repeat('x', 1048576) as pad from seq_1_to_{n}",
    "sqlite": lambda n: ("with recursive n(x) as (select 1 union all select x + 1 from n where x < "
                         f"{n}) select x, hex(zeroblob(524288)) as pad from n"),
}


def answer_outcome(answer):
    err = answer.get("err")
    if err is not None:
        return err.get("code") if isinstance(err, dict) else str(err)[:40]
    ok = answer.get("ok")
    if isinstance(ok, dict) and ok.get("success") is False:
        return "failed: " + str(ok.get("error"))[:40]
    return "ok"


def measured(ipc, cmd, args):
    """Peak growth, seconds and the outcome of one call."""
    before = proc_status(ipc.proc.pid)["VmHWM"]
    started = time.perf_counter()
    answer = ipc.wait(ipc.send(cmd, args))
    seconds = time.perf_counter() - started
    peak = proc_status(ipc.proc.pid)["VmHWM"]
    return (peak - before) * 1024, seconds, answer_outcome(answer)


def ceiling_settings(ceiling):
    return {} if ceiling is None else {"query.max_result_bytes": str(ceiling)}


def batch_past(binary, engine, config, ceiling):
    """A transaction batch of eight reads of 1 MB rows, each 40% of the ceiling: together past it."""
    ipc = fresh(binary, ceiling_settings(ceiling))
    conn = connect(ipc, engine, config)
    rows = max(1, int(0.4 * (ceiling or (1 << 30))) // MIB)
    out = measured(ipc, "db_queries_execute_in_transaction",
                   {"connectionId": conn, "queries": [WIDE_ROWS[engine](rows)] * 8})
    ipc.close()
    return out


def stream_auto_limit(binary, engine, config, ceiling, rows, limit):
    """A stream of `rows` rows of 1 MB under the automatic limit `limit`."""
    settings = ceiling_settings(ceiling)
    settings.update({"auto_limit.enabled": "true", "auto_limit.limit": str(limit)})
    ipc = fresh(binary, settings)
    conn = connect(ipc, engine, config)
    out = measured(ipc, "db_queries_execute_stream", {"connectionId": conn, "query": WIDE_ROWS[engine](rows),
                                                      "options": {"queryId": "s"}, "onEvent": 9})
    ipc.close()
    return out


def history_listing(binary, ceiling):
    """history_list of 60 stored entries of 4 MiB each: growth, seconds, outcome and entries."""
    ipc = fresh(binary, ceiling_settings(ceiling))
    conn = connect(ipc, "sqlite", {"type": "sqlite", "filePath": os.path.join(tempfile.gettempdir(), "qv-i94-history.db")})
    big = "select '" + "x" * (4 * MIB) + "'"
    for _ in range(60):
        ipc.call("history_add_entry", {"entry": {"connectionId": conn, "database": "", "query": big}})
    before = proc_status(ipc.proc.pid)["VmHWM"]
    started = time.perf_counter()
    answer = ipc.wait(ipc.send("history_list", {"connectionId": conn, "limit": 100}))
    seconds = time.perf_counter() - started
    peak = proc_status(ipc.proc.pid)["VmHWM"]
    ipc.close()
    entries = len(answer["ok"]) if isinstance(answer.get("ok"), list) else 0
    return (peak - before) * 1024, seconds, answer_outcome(answer), entries


def mongo_distinct(binary, config, ceiling):
    ipc = fresh(binary, ceiling_settings(ceiling))
    conn = connect(ipc, "mongodb", config)
    out = measured(ipc, "db_queries_execute", {"connectionId": conn, "query": "db.w1_0.distinct('k')"})
    ipc.close()
    return out


def one_answer_cases(binary, forms, only):
    """The cases of one answer under one ceiling, at 16 MiB, 64 MiB and the default ceiling."""
    ceilings = [16 * MIB, 64 * MIB, None]
    if os.environ.get("QV_BENCH_SKIP_DEFAULT"):
        ceilings = ceilings[:2]
    # QV_BENCH_STREAMS=rows:limit,... picks the streams.
    streams = [tuple(int(x) for x in pair.split(":"))
               for pair in os.environ.get("QV_BENCH_STREAMS", "500:500,3000:5000").split(",")]

    def label(ceiling):
        return "default" if ceiling is None else str(ceiling // MIB)

    def ratio(growth, ceiling):
        return growth / (ceiling or (1 << 30))

    wanted = [e for e in ("postgres", "mysql", "sqlite") if e in forms and (not only or e in only)]
    for engine in wanted:
        for ceiling in ceilings:
            try:
                growth, seconds, outcome = batch_past(binary, engine, forms[engine][0], ceiling)
            except SystemExit as e:
                print(f"batch {engine} ceiling {label(ceiling)}: failed: {e}")
                continue
            print(f"batch of 8 reads of 0.4x the ceiling, {engine}, ceiling {label(ceiling)} MiB: growth "
                  f"{growth / MIB:.0f} MiB ({ratio(growth, ceiling):.2f}x), {seconds:.1f} s, {outcome}", flush=True)
    for engine in wanted:
        for ceiling in ceilings:
            for rows, limit in streams:
                try:
                    growth, seconds, outcome = stream_auto_limit(binary, engine, forms[engine][0], ceiling, rows, limit)
                except SystemExit as e:
                    print(f"stream {engine}: failed: {e}")
                    continue
                print(f"stream of {rows} x 1 MB rows under the automatic limit {limit}, {engine}, ceiling "
                      f"{label(ceiling)} MiB: growth {growth / MIB:.0f} MiB, {seconds:.1f} s, {outcome}", flush=True)
    if not only or "history" in only:
        for ceiling in ceilings:
            growth, seconds, outcome, entries = history_listing(binary, ceiling)
            print(f"history_list of 60 entries of 4 MiB, ceiling {label(ceiling)} MiB: growth {growth / MIB:.0f} MiB "
                  f"({ratio(growth, ceiling):.2f}x), {seconds:.1f} s, {outcome}, {entries} entries", flush=True)
    if "mongodb" in forms and (not only or "mongodb" in only):
        for ceiling in [4 * MIB] + ceilings:
            growth, seconds, outcome = mongo_distinct(binary, forms["mongodb"][0], ceiling)
            print(f"MongoDB distinct of a 12 MB reply, ceiling {label(ceiling)} MiB: growth {growth / MIB:.0f} MiB "
                  f"({ratio(growth, ceiling):.2f}x), {seconds:.1f} s, {outcome}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redis_cli():
    return ["redis-cli", "-h", env_var("QV_TEST_REDIS_HOST"), "-p", env_var("QV_TEST_REDIS_PORT"),
            "-a", env_var("QV_TEST_REDIS_PASSWORD"), "--no-auth-warning", "-n", "0"]


def redis_cmd(args):
    subprocess.run([*redis_cli(), *args], check=True, stdout=subprocess.DEVNULL)


def mcp_get_key(binary):
    host, port, password = env_var("QV_TEST_REDIS_HOST"), env_var("QV_TEST_REDIS_PORT"), env_var("QV_TEST_REDIS_PASSWORD")
    prefix = f"qv-i85-bench:{os.getpid()}:"
    redis_cmd(["SETRANGE", prefix + "string", str(200 * MIB - 1), "x"])
    # 2,000,000 fields, sent in pieces through redis-cli --pipe.
    lines = []
    for start in range(0, 2000000, 1000):
        fields = []
        for i in range(start, start + 1000):
            fields += [f"f{i}", str(i)]
        lines.append(" ".join(["HSET", prefix + "hash", *fields]))
    subprocess.run([*redis_cli(), "--pipe"],
                   input="".join(_resp(line.split()) for line in lines).encode(), check=True,
                   stdout=subprocess.DEVNULL)
    out = {}
    try:
        ipc = fresh(binary, {})
        config = {"type": "redis", "host": host, "port": int(port), "auth": {"type": "password", "password": password},
                  "mcpExposed": True}
        conn = connect(ipc, "redis", config)
        mcp_port = free_port()
        ipc.call("mcp_set_port", {"port": mcp_port})
        ipc.call("mcp_set_enabled", {"enabled": True})
        token = ipc.call("mcp_get_token", {})
        for key in ("string", "hash"):
            before = proc_status(ipc.proc.pid)["VmHWM"]
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": "get_key", "arguments": {"connection": conn, "key": prefix + key}}})
            req = urllib.request.Request(f"http://127.0.0.1:{mcp_port}/mcp", data=body.encode(), method="POST",
                                         headers={"Host": f"127.0.0.1:{mcp_port}", "Authorization": "Bearer " + token,
                                                  "Accept": "application/json, text/event-stream",
                                                  "Content-Type": "application/json"})
            started = time.perf_counter()
            with urllib.request.urlopen(req, timeout=120) as res:
                answer = res.read()
            seconds = time.perf_counter() - started
            peak = proc_status(ipc.proc.pid)["VmHWM"]
            out[key] = ((peak - before) * 1024, seconds, len(answer))
        ipc.close()
    finally:
        redis_cmd(["UNLINK", prefix + "string", prefix + "hash"])
    return out


def redis_reads(binary):
    """LRANGE of a list of 1,000,000 ten-byte elements through db_queries_execute at each ceiling:
    growth, seconds and outcome per ceiling."""
    host, port, password = env_var("QV_TEST_REDIS_HOST"), env_var("QV_TEST_REDIS_PORT"), env_var("QV_TEST_REDIS_PASSWORD")
    key = f"qv-h85-bench:{os.getpid()}:list"
    lines = []
    for start in range(0, 1000000, 1000):
        lines.append(_resp(["RPUSH", key, *(f"e{i:09d}" for i in range(start, start + 1000))]))
    subprocess.run([*redis_cli(), "--pipe"], input="".join(lines).encode(), check=True, stdout=subprocess.DEVNULL)
    config = {"type": "redis", "host": host, "port": int(port), "auth": {"type": "password", "password": password}}
    out = []
    try:
        for ceiling in CEILINGS:
            out.append((ceiling, *read_past(binary, "redis", config, f"LRANGE {key} 0 -1", ceiling)))
    finally:
        redis_cmd(["UNLINK", key])
    return out


def _resp(args):
    return "".join([f"*{len(args)}\r\n"] + [f"${len(a.encode())}\r\n{a}\r\n" for a in args])


def main():
    binaries = sys.argv[1:] or ["build/dev/src/qv-ipc"]
    forms = engine_forms()
    for binary in binaries:
        print(f"== {binary}")
        only = os.environ.get("QV_BENCH_ENGINES")
        if os.environ.get("QV_BENCH_ONE_ANSWER"):
            one_answer_cases(binary, forms, only.split(",") if only else None)
            continue
        print(f"{'engine':<11} {'columns':>7} {'ceiling MiB':>11} {'growth MiB':>10} {'x ceiling':>9} {'s':>6}  outcome")
        for engine, (config, sql_of) in forms.items():
            if only and engine not in only.split(","):
                continue
            for width in (1, 50):
                for ceiling in CEILINGS:
                    try:
                        growth, seconds, outcome = read_past(binary, engine, config, sql_of(width), ceiling)
                    except SystemExit as e:
                        print(f"{engine:<11} {width:>7} {ceiling // MIB:>11}  failed: {e}")
                        continue
                    print(f"{engine:<11} {width:>7} {ceiling // MIB:>11} {growth / MIB:>10.0f} "
                          f"{growth / ceiling:>9.2f} {seconds:>6.1f}  {outcome}", flush=True)
        if "mongodb" in forms and (not only or "mongodb" in only.split(",")):
            for width in (1, 50):
                for ceiling in CEILINGS:
                    count = int(0.45 * ceiling) // 32800
                    growth, seconds, outcome = read_past(binary, "mongodb", forms["mongodb"][0],
                                                         f"db.w{width}_{count}.find()", ceiling)
                    print(f"{'mongodb':<11} {width:>7} {ceiling // MIB:>11} {growth / MIB:>10.0f} "
                          f"{growth / ceiling:>9.2f} {seconds:>6.1f}  {outcome} ({count} documents, under)", flush=True)
        if "postgres" in forms and (not only or "postgres" in only.split(",")):
            print(f"PostgreSQL stream of 3,000 x 1 MB rows: growth {pg_stream(binary, forms['postgres'][0]) / MIB:.0f} MiB",
                  flush=True)
            # One 200 MB cell: at the default ceiling it is answered, past a 64 MiB one it ends the read.
            for in_transaction in (False, True):
                for ceiling in (None, 64 * MIB):
                    growth, seconds, outcome = pg_large_cell(binary, forms["postgres"][0], in_transaction, ceiling)
                    where = "in a session transaction" if in_transaction else "autocommit"
                    bound = "default ceiling" if ceiling is None else f"ceiling {ceiling // MIB} MiB"
                    print(f"PostgreSQL 200 MB cell, {where}, {bound}: growth {growth / MIB:.0f} MiB "
                          f"({growth / (200 * MIB):.2f}x the cell), {seconds:.1f} s, {outcome}", flush=True)
        if only and "redis" not in only.split(","):
            continue
        try:
            for ceiling, growth, seconds, outcome in redis_reads(binary):
                print(f"{'redis':<11} {1:>7} {ceiling // MIB:>11} {growth / MIB:>10.0f} {growth / ceiling:>9.2f} "
                      f"{seconds:>6.1f}  {outcome} (LRANGE of 1,000,000 elements)", flush=True)
        except (SystemExit, subprocess.CalledProcessError, OSError) as e:
            print(f"Redis LRANGE: failed: {e}")
        if os.environ.get("QV_BENCH_SKIP_MCP"):
            continue
        try:
            for key, (growth, seconds, size) in mcp_get_key(binary).items():
                print(f"MCP get_key of the {key}: growth {growth / MIB:.0f} MiB, {seconds:.2f} s, answer {size} bytes",
                      flush=True)
        except (SystemExit, subprocess.CalledProcessError, OSError) as e:
            print(f"MCP get_key: failed: {e}")


if __name__ == "__main__":
    main()
