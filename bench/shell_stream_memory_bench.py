#!/usr/bin/env python3
"""The window's page process while its console streams rows from PostgreSQL, under Xvfb.

Usage: bench/shell_stream_memory_bench.py [path/to/quorvanta]    (results: build/bench-results/)

Runs the real program (QV_SHELL_PROBE=console-stream) with a new data directory: the page stores
and connects a connection to the PostgreSQL test server (QV_TEST_PG_* from the environment or
/tmp/qv-test-servers/env), then streams `ROWS` (default 1,000,000) generated rows shaped like
pgbench_accounts through the console's own form. The page process (the program's
WebKitWebProcess child) is sampled every 50 ms: RSS when idle (just before the stream), its peak
(VmHWM, and the highest sample during the stream), and after the stream has settled; the program's
own process alongside. Then TIME_RUNS (default 3) streams of TIME_ROWS (default 100,000) rows, the
time from the form's submit to the answer shown, median. The goal is a page under 300 MB for the
million rows; no figure fails the run.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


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


def status(pid):
    """VmRSS and VmHWM in MiB, or None when the process is gone."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    key, value = line.split(":")
                    out[key] = int(value.split()[0]) / 1024
    except OSError:
        return None
    return out


def web_process(parent):
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                line = f.read()
        except OSError:
            continue
        comm = line[line.index("(") + 1:line.rindex(")")]
        ppid = int(line[line.rindex(")") + 2:].split()[1])
        if ppid == parent and comm.startswith("WebKitWebProces"):
            return int(name)
    return None


def query(rows):
    return ("select g as aid, (g - 1) / 100000 + 1 as bid, 0 as abalance, repeat(' ', 84) as filler "
            f"from generate_series(1, {rows}) g")


def run_once(binary, rows, data_home):
    connection = {"name": "bench pg", "type": "postgresql",
                  "config": {"type": "postgresql", "host": env_var("QV_TEST_PG_HOST"),
                             "port": int(env_var("QV_TEST_PG_PORT")), "database": env_var("QV_TEST_PG_DATABASE"),
                             "auth": {"type": "password", "username": env_var("QV_TEST_PG_USER"),
                                      "password": env_var("QV_TEST_PG_PASSWORD")}}}
    env = dict(os.environ, XDG_DATA_HOME=data_home, QV_SHELL_PROBE="console-stream",
               QV_SHELL_PROBE_CONNECTION=json.dumps(connection), QV_SHELL_PROBE_QUERY=query(rows))
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    samples = []  # (phase, page RSS, page HWM, program RSS)
    phase = ["start"]
    page = [None]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            if page[0] is None:
                page[0] = web_process(proc.pid)
            if page[0] is not None:
                s, p = status(page[0]), status(proc.pid)
                if s and p:
                    samples.append((phase[0], s["VmRSS"], s["VmHWM"], p["VmRSS"]))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    marks = {}
    result = None
    # A run that hangs is ended: its output stops and the missing marks fail it.
    killer = threading.Timer(600, proc.kill)
    killer.start()
    try:
        for line in proc.stdout:
            line = line.strip()
            if not line.startswith("qv-probe "):
                continue
            word = line.split(" ", 2)[1]
            if word == "connect":
                raise SystemExit(line)
            if page[0] is not None:
                marks[word] = status(page[0])
            if word == "idle":
                phase[0] = "stream"
            elif word == "stream":
                phase[0] = "settle"
                result = json.loads(line.split(" ", 2)[2]) if "error=" not in line else {"error": line}
            elif word == "settled":
                break
    finally:
        killer.cancel()
        stop.set()
        sampler.join()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if result is None or "error" in result or "settled" not in marks:
        raise SystemExit(f"no stream result: {result}")
    stream = [s for s in samples if s[0] == "stream"]
    return {
        "ms": result["ms"], "answer": result["answer"], "log": result["log"],
        "idle": marks["idle"]["VmRSS"],
        "peak_sampled": max(s[1] for s in stream) if stream else None,
        "hwm": marks["settled"]["VmHWM"],
        "after": marks["settled"]["VmRSS"],
        "program_peak": max(s[3] for s in samples),
    }


def main():
    if not os.environ.get("QV_BENCH_UNDER_XVFB"):
        env = dict(os.environ, QV_BENCH_UNDER_XVFB="1")
        os.execvpe("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable,
                                os.path.abspath(__file__), *sys.argv[1:]], env)
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else
                              os.environ.get("QV_BIN", os.path.join(ROOT, "build/dev/src/quorvanta")))
    rows = int(os.environ.get("ROWS", "1000000"))
    time_rows = int(os.environ.get("TIME_ROWS", "100000"))
    time_runs = int(os.environ.get("TIME_RUNS", "3"))
    out_dir = os.path.join(ROOT, "build/bench-results")
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    with tempfile.TemporaryDirectory(prefix="qv-shell-stream-bench-") as data:
        big = run_once(binary, rows, os.path.join(data, "big"))
        lines.append(f"console stream of {rows} rows: page process idle {big['idle']:.0f} MiB, peak "
                     f"{big['hwm']:.0f} MiB (VmHWM; highest sample {big['peak_sampled']:.0f}), after "
                     f"{big['after']:.0f} MiB; program peak {big['program_peak']:.0f} MiB; answer in "
                     f"{big['ms']} ms; {big['answer']}; log: {big['log']}")
        times = []
        for r in range(time_runs):
            small = run_once(binary, time_rows, os.path.join(data, f"small{r}"))
            times.append(small["ms"])
        lines.append(f"console stream of {time_rows} rows: submit to answer median {statistics.median(times):.0f} ms "
                     f"(all: {', '.join(str(t) for t in times)}); page peak {small['hwm']:.0f} MiB")
    with open(os.path.join(out_dir, "shell_stream_memory_bench.txt"), "w") as f:
        for line in lines:
            print(line)
            f.write(line + "\n")


if __name__ == "__main__":
    main()
