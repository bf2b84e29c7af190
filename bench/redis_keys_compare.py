#!/usr/bin/env python3
"""The Redis key browser through qv-ipc against redis-cli, in the same run:

1. page through KEYS keys (default 1,000,000) with redis_scan_keys_paged at count 10, and walk
   them with `redis-cli --scan` (the same SCAN default); qv-ipc's peak memory is reported;
2. publish MESSAGES messages (default 100,000) in one burst with `redis-cli --pipe` while a
   redis_subscribe subscription and a `redis-cli subscribe` reader listen; the time until each
   has received all of them.

Database 12 of the plain test server belongs to this benchmark and is emptied before and after.
Usage: bench/redis_keys_compare.py [build dir]
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
KEYS = int(os.environ.get("KEYS", "1000000"))
MESSAGES = int(os.environ.get("MESSAGES", "100000"))
DB = 12


def load_env():
    env = dict(os.environ)
    path = os.environ.get("QV_TEST_ENV_FILE", "/tmp/qv-test-servers/env")
    if "QV_TEST_REDIS_HOST" not in env and os.path.exists(path):
        for line in open(path):
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                env[k] = v.strip("'\"")
    return env


ENV = load_env()
if "QV_TEST_REDIS_HOST" not in ENV:
    print("Redis test server not running (QV_TEST_REDIS_* unset)")
    sys.exit(0)
HOST, PORT, PASSWORD = ENV["QV_TEST_REDIS_HOST"], ENV["QV_TEST_REDIS_PORT"], ENV["QV_TEST_REDIS_PASSWORD"]
CLI = ["redis-cli", "--no-auth-warning", "-a", PASSWORD, "-h", HOST, "-p", PORT, "-n", str(DB)]


def resp(*args):
    out = [f"*{len(args)}\r\n".encode()]
    for a in args:
        b = a.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


PUBSUB_EVENT = b'"event":"redis://pubsub"'
OPEN_MESSAGE = b'"closed":false'


def pipe(stream):
    subprocess.run(CLI + ["--pipe"], input=stream, stdout=subprocess.DEVNULL, check=True)


class Ipc:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv-redis-keys-")
        self.proc = subprocess.Popen([os.path.join(BUILD, "src", "qv-ipc"), "--data-dir", self.dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.answers = {}
        self.events = 0
        self.cv = threading.Condition()
        self.reader = None

    def start_reader(self):
        # The reader thread is for the pub/sub phase, where events arrive unasked; before it starts,
        # calls read their answers on the calling thread.
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        checked = False
        for line in self.proc.stdout:
            if PUBSUB_EVENT in line:
                # Counted in the bytes, as the redis-cli reader below counts its lines: decoding every
                # event in Python would measure this reader, not qv-ipc. The first one is decoded
                # once to check the count.
                n = line.count(OPEN_MESSAGE)
                if not checked:
                    msg = json.loads(line)
                    assert n == sum(1 for e in msg["payload"] if not e["closed"]), line[:200]
                    checked = True
                with self.cv:
                    self.events += n
                    self.cv.notify_all()
                continue
            msg = json.loads(line)
            with self.cv:
                if "event" not in msg:
                    self.answers[msg["id"]] = msg
                self.cv.notify_all()

    def call(self, cmd, args):
        self.next_id += 1
        i = self.next_id
        self.proc.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        if self.reader is None:
            # Synchronous, as redis-cli is: a hand-off to a reader thread and a condition variable
            # per call would add the benchmark's own latency to every page.
            while i not in self.answers:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"{cmd}: qv-ipc ended")
                if PUBSUB_EVENT in line:
                    self.events += line.count(OPEN_MESSAGE)
                    continue
                msg = json.loads(line)
                if "event" not in msg:
                    self.answers[msg["id"]] = msg
            msg = self.answers.pop(i)
        else:
            with self.cv:
                self.cv.wait_for(lambda: i in self.answers)
                msg = self.answers.pop(i)
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return msg["ok"]

    def peak_rss_mb(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def main():
    subprocess.run(CLI + ["FLUSHDB"], stdout=subprocess.DEVNULL, check=True)
    pipe(b"".join(resp("SET", f"bench:key:{i}", "v") for i in range(KEYS)))
    ipc = Ipc()
    form = {"name": "bench", "type": "redis",
            "config": {"type": "redis", "host": HOST, "port": int(PORT),
                       "auth": {"type": "password", "password": PASSWORD}, "options": {"db": DB}}}
    cid = ipc.call("connections_create", {"data": form})["id"]
    ipc.call("connections_connect", {"id": cid})

    t0 = time.monotonic()
    cursor, seen, pages = None, 0, 0
    rss_at_10pct = None
    while True:
        page = ipc.call("redis_scan_keys_paged", {"connectionId": cid, "database": str(DB), "pattern": "*",
                                                  "cursor": cursor, "count": 10})
        seen += len(page["items"])
        pages += 1
        if rss_at_10pct is None and seen >= KEYS // 10:
            rss_at_10pct = ipc.peak_rss_mb()
        cursor = page["nextCursor"]
        if cursor is None:
            break
    ours = time.monotonic() - t0
    t0 = time.monotonic()
    cli_keys = int(subprocess.run(CLI + ["--scan"], stdout=subprocess.PIPE, check=True).stdout.count(b"\n"))
    cli = time.monotonic() - t0
    print(f"scan   {seen} keys in {pages} pages: qv-ipc {ours:.2f} s, redis-cli --scan {cli_keys} keys {cli:.2f} s, "
          f"ratio {ours / cli:.2f}; qv-ipc peak RSS {rss_at_10pct or 0:.1f} MB at 10% -> {ipc.peak_rss_mb():.1f} MB at the end")
    subprocess.run(CLI + ["FLUSHDB"], stdout=subprocess.DEVNULL, check=True)

    channel = f"qv-bench-{os.getpid()}"
    ipc.start_reader()
    ipc.call("redis_subscribe", {"connectionId": cid, "channels": [channel], "patterns": []})
    reader = subprocess.Popen(CLI + ["--raw", "subscribe", channel], stdout=subprocess.PIPE)
    time.sleep(0.5)
    cli_done = {}

    def count_cli():
        n = 0
        for line in reader.stdout:
            if line == b"message\n":
                n += 1
                if n == MESSAGES:
                    cli_done["t"] = time.monotonic()
                    return

    th = threading.Thread(target=count_cli, daemon=True)
    th.start()
    stream = b"".join(resp("PUBLISH", channel, f"m{i}") for i in range(MESSAGES))
    t0 = time.monotonic()
    pipe(stream)
    with ipc.cv:
        ipc.cv.wait_for(lambda: ipc.events >= MESSAGES, timeout=120)
        ours_t = time.monotonic()
    th.join(timeout=120)
    reader.kill()
    ours = ours_t - t0
    cli = cli_done.get("t", time.monotonic()) - t0
    print(f"pubsub {ipc.events} of {MESSAGES} events through qv-ipc in {ours:.2f} s, redis-cli subscribe {cli:.2f} s, "
          f"ratio {ours / cli:.2f}")
    ipc.close()


if __name__ == "__main__":
    main()
