#!/usr/bin/env python3
"""The MCP server through the real qv-ipc process, against psql in the same run.

  bench/mcp_vs_psql.py [qv-ipc binary] [rounds]

Fixture: a PostgreSQL database (QV_BENCH_MCP_DB, default qv_bench_mcp) with mcp_rows, 20,000
rows of 5 columns; dropped at the end unless QV_BENCH_KEEP is set.

  1. 1,000 sequential execute_statement reads of 100 rows each from the MCP SDK's client
     (tests/mcp_peers, bench/mcp_sdk_reads.mjs) against the same 1,000 statements in one
     `psql -At` session, interleaved round by round; goal: at most 3x psql's time.
  2. With four slow reads running on four exposed connections, the time a fifth call takes to
     answer BUSY (raw HTTP on a kept-alive connection); goal: within 5 ms.
  3. From mcp_approvals_answer (approve) to the waiting execute_statement call's answer,
     over many writes; goal: median at most 20 ms.
  4. GET /healthz: sequential requests on one kept-alive connection and on a fresh connection
     each; median and p99.

With QV_BENCH_BASELINE_IPC naming another qv-ipc binary (an earlier build), sections 1 and 4 run
against both in the same run, round by round, so the two can be compared.

Needs the PostgreSQL test server (QV_TEST_PG_* from the environment or the env file), psql and
node with the peers installed (scripts/install-mcp-peers.sh). Figures are reported, never checked.
"""
import http.client
import json
import os
import queue
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from ipc_bench import Ipc, env_var, psql  # noqa: E402

QV_IPC = sys.argv[1] if len(sys.argv) > 1 else "build/dev/src/qv-ipc"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
DB = os.environ.get("QV_BENCH_MCP_DB", "qv_bench_mcp")
ROOT_URL = env_var("QV_TEST_PG_URL").rsplit("/", 1)[0]
URL = f"{ROOT_URL}/{DB}"
WORK = os.environ.get("QV_BENCH_DIR", "/tmp/qv-bench-mcp")
PEERS = os.path.join(ROOT, "tests", "mcp_peers")
READS = 1000
SLOW = "SELECT count(*) FROM generate_series(1, 20000) a, generate_series(1, 5000) b"


def fixture():
    if psql(f"{ROOT_URL}/postgres", f"SELECT 1 FROM pg_database WHERE datname = '{DB}'", True) != "1":
        psql(f"{ROOT_URL}/postgres", f"CREATE DATABASE {DB}")
    psql(URL, """DROP TABLE IF EXISTS mcp_rows;
      CREATE TABLE mcp_rows (id int PRIMARY KEY, name text, amount numeric(12,2), flag boolean, at timestamp);
      INSERT INTO mcp_rows SELECT g, 'item ' || g, g * 0.25, g % 2 = 0, TIMESTAMP '2020-01-01' + g * INTERVAL '1 minute'
        FROM generate_series(1, 20000) g;
      ANALYZE mcp_rows;""")


def drop_fixture():
    if not os.environ.get("QV_BENCH_KEEP"):
        psql(f"{ROOT_URL}/postgres", f"DROP DATABASE IF EXISTS {DB} WITH (FORCE)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DrainedIpc(Ipc):
    """An Ipc whose output is read all the time: every MCP call sends a history event, and an
    unread pipe would stall the process once it fills."""

    def __init__(self, data_dir, binary):
        super().__init__(data_dir, binary=binary)
        self.lines = queue.Queue()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(b"")

    def wait(self, call_id, on_line=None):
        prefix = ('{"id":%d,' % call_id).encode()
        while True:
            line = self.lines.get()
            if not line:
                raise SystemExit(f"qv-ipc ended before answering call {call_id}")
            if line.startswith(prefix):
                return json.loads(line)
            if on_line is not None:
                on_line(line)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


class Server:
    """A fresh qv-ipc with the MCP server on and five exposed connections to the fixture."""

    def __init__(self, data_dir, binary=QV_IPC):
        shutil.rmtree(data_dir, ignore_errors=True)
        os.makedirs(data_dir)
        self.ipc = DrainedIpc(data_dir, binary)
        self.port = free_port()
        self.ipc.call("mcp_set_port", {"port": self.port})
        self.ipc.call("mcp_set_enabled", {"enabled": True})
        self.token = self.ipc.call("mcp_get_token", {})
        self.connections = []
        for i in range(5):
            form = {"name": f"bench pg {i}", "type": "postgresql",
                    "config": {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"),
                               "port": int(env_var("QV_TEST_PG_PORT")), "database": DB, "mcpExposed": True,
                               "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                                        "password": env_var("QV_TEST_PG_PASSWORD")}}}
            conn = self.ipc.call("connections_create", {"data": form})["id"]
            self.ipc.call("connections_connect", {"id": conn})
            self.connections.append(conn)

    def http(self):
        return McpHttp(self.port, self.token)

    def close(self):
        self.ipc.close()


class McpHttp:
    """JSON-RPC tools/call over one kept-alive HTTP connection."""

    def __init__(self, port, token):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.headers = {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {token}",
                        "Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
        self.next_id = 0

    def tool(self, name, arguments):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        self.conn.request("POST", "/mcp", body, self.headers)
        reply = self.conn.getresponse()
        return json.loads(reply.read())["result"]

    def close(self):
        self.conn.close()


def statements():
    return [f"SELECT id, name, amount, flag, at FROM mcp_rows WHERE id > {(i * 37) % 19000} ORDER BY id LIMIT 100"
            for i in range(READS)]


def sdk_reads(server, lines):
    url = f"http://127.0.0.1:{server.port}/mcp"
    out = subprocess.run(["node", os.path.join(HERE, "mcp_sdk_reads.mjs"), PEERS, url, server.token,
                          server.connections[0], lines], check=True, stdout=subprocess.PIPE)
    figures = json.loads(out.stdout)
    if figures["errors"] or figures["rows"] != READS * 100:
        raise SystemExit(f"the SDK reads went wrong: {figures}")
    return figures["ms"]


def reads_vs_psql(server):
    path = os.path.join(WORK, "statements.sql")
    with open(path, "w") as f:
        f.write("\n".join(s + ";" for s in statements()) + "\n")
    lines = os.path.join(WORK, "statements.txt")
    with open(lines, "w") as f:
        f.write("\n".join(statements()) + "\n")
    mcp, native = [], []
    for _ in range(ROUNDS):
        mcp.append(sdk_reads(server, lines))
        start = time.perf_counter()
        subprocess.run(["psql", URL, "-X", "-q", "-At", "-f", path], check=True, stdout=subprocess.DEVNULL)
        native.append((time.perf_counter() - start) * 1000)
    m, p = statistics.median(mcp), statistics.median(native)
    print(f"1. {READS} reads of 100 rows: SDK client over MCP median {m:.0f} ms "
          f"(runs {', '.join(f'{x:.0f}' for x in mcp)}), one psql -At session median {p:.0f} ms "
          f"(runs {', '.join(f'{x:.0f}' for x in native)}): {m / p:.2f}x (goal <= 3x)")


def busy_answer(server):
    threads = []
    for conn in server.connections[:4]:
        def run(c=conn):
            client = server.http()
            client.tool("execute_statement", {"connection": c, "statement": SLOW})
            client.close()
        threads.append(threading.Thread(target=run))
        threads[-1].start()
    time.sleep(1.0)
    client = server.http()
    samples = []
    for _ in range(50):
        start = time.perf_counter()
        result = client.tool("execute_statement", {"connection": server.connections[4], "statement": "SELECT 1"})
        samples.append((time.perf_counter() - start) * 1000)
        if "[BUSY]" not in result["content"][0]["text"]:
            raise SystemExit(f"the fifth call was not BUSY: {result}")
    client.close()
    for t in threads:
        t.join()
    samples.sort()
    print(f"2. fifth call with four reads running: BUSY in median {statistics.median(samples):.2f} ms, "
          f"max {samples[-1]:.2f} ms over {len(samples)} calls (goal <= 5 ms)")


def approval_latency(server, writes=40):
    samples = []
    conn = server.connections[0]
    for i in range(writes):
        answer = {}

        def call():
            client = server.http()
            answer["result"] = client.tool("execute_statement", {
                "connection": conn, "statement": f"UPDATE mcp_rows SET name = 'w{i}' WHERE id = {i + 1}"})
            answer["at"] = time.perf_counter()
            client.close()
        t = threading.Thread(target=call)
        t.start()
        pending = []
        while not pending:
            pending = server.ipc.call("mcp_approvals_list", {})
            if not pending:
                time.sleep(0.002)
        start = time.perf_counter()
        server.ipc.call("mcp_approvals_answer", {"id": pending[0]["id"], "decision": "approve"})
        t.join()
        if answer["result"].get("isError"):
            raise SystemExit(f"the approved write failed: {answer['result']}")
        samples.append((answer["at"] - start) * 1000)
    samples.sort()
    print(f"3. mcp_approvals_answer to the call's result: median {statistics.median(samples):.2f} ms, "
          f"p90 {samples[int(len(samples) * 0.9)]:.2f} ms, max {samples[-1]:.2f} ms over {writes} writes "
          f"(goal median <= 20 ms)")


def healthz_samples(port, requests=2000, fresh=300):
    """Milliseconds per GET /healthz: on one kept-alive connection, and on a new one each."""
    headers = {"Host": f"127.0.0.1:{port}"}
    kept, new = [], []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(requests):
        start = time.perf_counter()
        conn.request("GET", "/healthz", headers=headers)
        reply = conn.getresponse()
        if reply.read() != b"ok":
            raise SystemExit("/healthz did not answer ok")
        kept.append((time.perf_counter() - start) * 1000)
    conn.close()
    for _ in range(fresh):
        start = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", "/healthz", headers=headers)
        if conn.getresponse().read() != b"ok":
            raise SystemExit("/healthz did not answer ok")
        conn.close()
        new.append((time.perf_counter() - start) * 1000)
    return kept, new


def describe(samples):
    samples = sorted(samples)
    return f"median {statistics.median(samples):.3f} ms, p99 {samples[int(len(samples) * 0.99)]:.3f} ms"


def healthz_latency(server):
    kept, new = healthz_samples(server.port)
    print(f"4. GET /healthz: kept-alive {describe(kept)} over {len(kept)}; new connection each {describe(new)} "
          f"over {len(new)}")


def compare(baseline):
    """Sections 1 and 4 against this build and the baseline binary, round by round."""
    lines = os.path.join(WORK, "statements.txt")
    with open(lines, "w") as f:
        f.write("\n".join(statements()) + "\n")
    builds = {"this build": QV_IPC, "baseline": baseline}
    reads = {name: [] for name in builds}
    kept = {name: [] for name in builds}
    new = {name: [] for name in builds}
    for _ in range(ROUNDS):
        for name, binary in builds.items():
            server = Server(os.path.join(WORK, "data-" + name.replace(" ", "-")), binary)
            try:
                reads[name].append(sdk_reads(server, lines))
                k, n = healthz_samples(server.port)
                kept[name] += k
                new[name] += n
            finally:
                server.close()
    for name in builds:
        print(f"   {name}: {READS} SDK reads median {statistics.median(reads[name]):.0f} ms "
              f"(runs {', '.join(f'{x:.0f}' for x in reads[name])}); /healthz kept-alive {describe(kept[name])}, "
              f"new connection each {describe(new[name])}")


def main():
    os.makedirs(WORK, exist_ok=True)
    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} on {os.cpu_count()} cores")
    fixture()
    try:
        server = Server(os.path.join(WORK, "data"))
        try:
            reads_vs_psql(server)
            busy_answer(server)
            approval_latency(server)
            healthz_latency(server)
        finally:
            server.close()
        baseline = os.environ.get("QV_BENCH_BASELINE_IPC")
        if baseline:
            print(f"5. sections 1 and 4 against this build and {baseline}, round by round:")
            compare(baseline)
    finally:
        drop_fixture()
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
