#!/usr/bin/env python3
"""What one whole qv-ipc run costs before any row is read: start to exit of `app_get_version`,
and start, connect, a 1-row stream and exit on SQLite and on PostgreSQL, each of two builds side
by side, rounds interleaved. Wall time (median, min, max) and CPU time (user + system, median) of
each, and this build's median against the other's.

  bench/ipc_fixed_cost.py [rounds]       QV_IPC=this build, QV_IPC_BEFORE=the build to compare

Each build gets a data directory set up by itself (a SQLite connection to a 1-row file, and a
PostgreSQL connection to the test server's own database). Needs the PostgreSQL test server
(QV_TEST_PG_*) and sqlite3. Timings never fail the script.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_bench  # noqa: E402

QUERIES = {"sqlite": "select * from t", "postgres": "select 1 as x"}


def prepare(work, label, binary):
    data = os.path.join(work, f"data-{label}")
    shutil.rmtree(data, ignore_errors=True)
    ipc_bench.QV_IPC = binary
    ipc_bench.setup(data, os.path.join(work, "one.db"), ipc_bench.env_var("QV_TEST_PG_DATABASE"))
    conns = ipc_bench.ids(data)
    inputs = {"version": os.path.join(work, "version.jsonl")}
    with open(inputs["version"], "w") as f:
        f.write(json.dumps({"id": 1, "cmd": "app_get_version", "args": {}}) + "\n")
    for engine, query in QUERIES.items():
        path = os.path.join(work, f"{label}-{engine}.jsonl")
        with open(path, "w") as f:
            f.write(json.dumps({"id": 1, "cmd": "connections_connect", "args": {"id": conns[engine]}}) + "\n")
            f.write(json.dumps({"id": 2, "cmd": "db_queries_execute_stream",
                                "args": ipc_bench.stream_args(conns[engine], "t", "b", 7) | {"query": query}}) + "\n")
        inputs[engine] = path
    return data, inputs


def run_once(binary, data, path):
    with open(path) as stdin:
        started = time.perf_counter()
        proc = subprocess.Popen([binary, "--data-dir", data, "--no-reveal-fallback", "--serial"], stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"{binary} ended with status {status} on {path}")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    builds = {"this": os.environ.get("QV_IPC", "build/dev/src/qv-ipc")}
    if os.environ.get("QV_IPC_BEFORE"):
        builds["before"] = os.environ["QV_IPC_BEFORE"]
    work = os.environ.get("QV_BENCH_DIR", "/tmp/qv-bench-fixed-cost")
    os.makedirs(work, exist_ok=True)
    subprocess.run(["sqlite3", os.path.join(work, "one.db"),
                    "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT);"
                    "INSERT OR IGNORE INTO t VALUES (1, 'a');"], check=True)
    prepared = {label: prepare(work, label, binary) for label, binary in builds.items()}
    cases = ["version", *QUERIES]
    walls = {(c, b): [] for c in cases for b in builds}
    cpus = {(c, b): [] for c in cases for b in builds}
    with open("/proc/loadavg") as f:
        print("load before:", f.read().strip())
    for _ in range(rounds):
        for case in cases:
            for label, binary in builds.items():
                data, inputs = prepared[label]
                wall, cpu = run_once(binary, data, inputs[case])
                walls[(case, label)].append(wall)
                cpus[(case, label)].append(cpu)
    with open("/proc/loadavg") as f:
        print("load after: ", f.read().strip())
    print(f"{rounds} rounds, interleaved; wall ms (median min max), CPU ms (median)")
    for case in cases:
        for label in builds:
            w = walls[(case, label)]
            print(f"  {case:9s} {label:7s} {statistics.median(w):7.1f} {min(w):7.1f} {max(w):7.1f}"
                  f"   cpu {statistics.median(cpus[(case, label)]):6.1f}")
        if "before" in builds:
            ratio = statistics.median(walls[(case, "this")]) / statistics.median(walls[(case, "before")])
            print(f"  {case:9s} this/before {ratio:.2f}x")


if __name__ == "__main__":
    main()
