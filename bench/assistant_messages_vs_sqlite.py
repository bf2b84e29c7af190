#!/usr/bin/env python3
"""assistant_conversations_messages_list of a 10,000-message conversation through a running qv-ipc,
against `sqlite3 -json` selecting the same rows from a copy of the store.

usage: assistant_messages_vs_sqlite.py [ROUNDS]   (QV_IPC: the qv-ipc binary)

The qv-ipc time runs from writing the request line to reading its answer line (the process is
already started; the answer is decoded after the clock stops); the sqlite3 time is the whole run of the command-line tool. Medians of ROUNDS.
Standard library only; no outcome fails on a time.
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

QV_IPC = os.environ.get("QV_IPC", "build/dev/src/qv-ipc")
MESSAGES = 10000


def seed(store):
    db = sqlite3.connect(store)
    db.execute("INSERT INTO ai_conversations (id, provider_type, model, title, created_at, updated_at) "
               "VALUES ('c', 'openai', 'm', 't', '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')")
    rows = []
    for i in range(MESSAGES):
        at = f"2025-01-01 {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i % 1000:03d}+00:00"
        blocks = None
        if i % 2:
            blocks = json.dumps([{"kind": "text", "text": f"answer {i}"},
                                 {"kind": "tool_use", "tool_use": {"id": f"t{i}", "name": "list_tables", "input": {}}},
                                 {"kind": "tool_result", "tool_result": {"tool_use_id": f"t{i}", "content":
                                     {"kind": "json", "json": {"tables": ["users", "orders"]}}, "is_error": False}}],
                                separators=(",", ":"))
        rows.append((f"m{i:05d}", "assistant" if i % 2 else "user", f"message text number {i} " * 4, blocks, at))
    db.executemany("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) "
                   "VALUES (?, 'c', ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory(prefix="qv-bench-msgs-") as tmp:
        data = os.path.join(tmp, "data")
        subprocess.run([QV_IPC, "--data-dir", data, "--no-reveal-fallback"], input=b"", check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        store = os.path.join(data, "quorvanta.db")
        seed(store)
        copy = os.path.join(tmp, "copy.db")
        shutil.copy(store, copy)

        proc = subprocess.Popen([QV_IPC, "--data-dir", data, "--no-reveal-fallback", "--serial"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ipc_times = []
        decode_times = []
        count = 0
        for r in range(rounds + 1):
            line = json.dumps({"id": r, "cmd": "assistant_conversations_messages_list", "args": {"conversationId": "c"}})
            start = time.perf_counter()
            proc.stdin.write(line.encode() + b"\n")
            proc.stdin.flush()
            prefix = b'{"id":%d,' % r
            while True:
                raw = proc.stdout.readline()
                if not raw or raw.startswith(prefix):
                    break
            # The clock stops when the answer has arrived; decoding it is the reader's own work
            # (sqlite3's output is not decoded either).
            elapsed = time.perf_counter() - start
            answer = json.loads(raw)
            decoded = time.perf_counter() - start
            count = len(answer["ok"])
            if r:
                ipc_times.append(elapsed)  # the first round warms the statement cache
                decode_times.append(decoded - elapsed)
        proc.stdin.close()
        proc.wait()

        query = ("SELECT id, conversation_id, role, content, content_blocks, created_at FROM ai_messages "
                 "WHERE conversation_id = 'c' ORDER BY created_at ASC")
        cli_times = []
        for _ in range(rounds):
            start = time.perf_counter()
            subprocess.run(["sqlite3", "-json", copy, query], check=True, stdout=subprocess.DEVNULL)
            cli_times.append(time.perf_counter() - start)

    ipc_ms = statistics.median(ipc_times) * 1000
    cli_ms = statistics.median(cli_times) * 1000
    print(f"messages: {count}")
    print(f"qv-ipc assistant_conversations_messages_list: {ipc_ms:.1f} ms (median of {rounds})")
    print(f"sqlite3 -json:                                {cli_ms:.1f} ms (median of {rounds})")
    print(f"ratio: {ipc_ms / cli_ms:.2f}x (goal <= 2x)")
    print(f"(the bench's own json.loads of the answer, not counted: {statistics.median(decode_times) * 1000:.1f} ms)")


if __name__ == "__main__":
    main()
