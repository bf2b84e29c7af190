#!/usr/bin/env python3
"""How long qv-ipc takes to exit on SIGTERM while it waits on something outside: a connection test
against a silent peer, a tool status lookup against a silent manifest server, and a PostgreSQL
stream whose cursor materializes its rows before the first fetch answers. Time from the signal to
the process's end (median, min, max over the rounds).

  bench/exit_while_waiting.py [rounds]      QV_IPC=the qv-ipc binary (default build/dev/src/qv-ipc)

Needs the PostgreSQL test server (QV_TEST_PG_*) for the stream. Timings never fail the script.
"""
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QV_IPC = os.environ.get("QV_IPC", os.path.join(os.path.dirname(__file__), "..", "build", "dev", "src", "qv-ipc"))


def silent_peer():
    """A loopback listener that accepts and never answers; answers (port, accepted event)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    accepted = threading.Event()
    held = []

    def run():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            held.append(c)
            accepted.set()

    threading.Thread(target=run, daemon=True).start()
    return s, s.getsockname()[1], accepted


class Ipc:
    def __init__(self, extra=()):
        self.dir = tempfile.mkdtemp(prefix="qv-exit-bench-")
        self.p = subprocess.Popen([QV_IPC, "--data-dir", os.path.join(self.dir, "data"), *extra],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""

    def send(self, i, cmd, args):
        self.p.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode())
        self.p.stdin.flush()

    def answer(self, i, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                try:
                    m = json.loads(line)
                except ValueError:
                    continue
                if m.get("id") == i:
                    return m
            r, _, _ = select.select([self.p.stdout], [], [], 0.1)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.buf += chunk
        return None

    def exit_time(self):
        t = time.monotonic()
        self.p.send_signal(signal.SIGTERM)
        self.p.stdin.close()
        while self.p.poll() is None:
            r, _, _ = select.select([self.p.stdout], [], [], 0.05)
            if r and not os.read(self.p.stdout.fileno(), 65536):
                self.p.wait()
        return time.monotonic() - t


def pg_form(**config):
    e = os.environ
    c = {"type": "postgresql", "host": e["QV_TEST_PG_HOST"], "port": int(e["QV_TEST_PG_PORT"]),
         "database": e["QV_TEST_PG_DATABASE"],
         "auth": {"type": "password", "username": e["QV_TEST_PG_USER"], "password": e["QV_TEST_PG_PASSWORD"]}}
    c.update(config)
    return {"name": "pg", "type": "postgresql", "config": c}


def exit_while_silent(cmd, args, flags=()):
    """The exit time while `cmd` waits on a silent peer; `args` and `flags` take the peer's port."""
    s, port, accepted = silent_peer()
    ipc = Ipc(flags(port) if callable(flags) else flags)
    ipc.send(1, cmd, args(port))
    accepted.wait(10)
    time.sleep(0.2)
    t = ipc.exit_time()
    s.close()
    return t


def connection_test():
    return exit_while_silent("connections_test", lambda port: {"request": pg_form(host="127.0.0.1", port=port)})


def status_lookup():
    return exit_while_silent("cli_tools_download_status", lambda port: {"databaseType": "postgresql", "serverMajor": 15},
                             lambda port: ["--cli-tools-url", f"http://127.0.0.1:{port}"])


def materializing_stream():
    ipc = Ipc()
    ipc.send(1, "connections_create", {"data": pg_form()})
    cid = ipc.answer(1)["ok"]["id"]
    ipc.send(2, "connections_connect", {"id": cid})
    ipc.answer(2)
    ipc.send(3, "db_queries_execute_stream",
             {"connectionId": cid, "onEvent": 1, "options": {"queryId": "bench"},
              "query": "SELECT g FROM generate_series(1, 3) g CROSS JOIN pg_sleep(60) ORDER BY g"})
    time.sleep(1.0)
    return ipc.exit_time()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for name, fn in [("connection test, silent peer", connection_test),
                     ("status lookup, silent manifest server", status_lookup),
                     ("materializing PostgreSQL stream", materializing_stream)]:
        times = [fn() for _ in range(rounds)]
        print(f"{name}: median {statistics.median(times):.2f} s, min {min(times):.2f} s, max {max(times):.2f} s")


if __name__ == "__main__":
    main()
