#!/usr/bin/env python3
"""The cost of the bounded read: rows_list page 1 and the 1,000,000-row stream, from two builds.

Usage: bench/read_bounds_compare.py BEFORE_BUILD AFTER_BUILD [ROUNDS]

Each build directory holds bench/rows_list_bench and bench/query_stream_bench (built from the
commit before the change and from this one). The rounds alternate between the two builds in one
run, so that both see the same machine and the same test PostgreSQL (QV_TEST_PG_* from the
environment or /tmp/qv-test-servers/env). Prints the median of each figure per build and the ratio
after / before; the goal is at most 1.03. Standard library only; no figure fails the run.
"""
import json
import os
import statistics
import subprocess
import sys

CASES = [
    ("rows_list page 1 (PostgreSQL)", "rows_list_bench", "BM_RowsListPostgres/page:1/scattered:0/", "median"),
    ("rows_list page 1 (SQLite)", "rows_list_bench", "BM_RowsListSqlite/page:1/scattered:0/", "median"),
    ("stream of 1,000,000 rows", "query_stream_bench", "BM_DispatcherChannelStream/", None),
]


def load_env():
    env = dict(os.environ)
    path = os.environ.get("QV_TEST_ENV_FILE", "/tmp/qv-test-servers/env")
    if "QV_TEST_PG_HOST" not in env and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if "=" in line and not line.startswith("#"):
                    key, value = line.split("=", 1)
                    env[key] = value.strip("'\"")
    return env


def run_case(build, binary, name, aggregate, env):
    out = subprocess.run(
        [os.path.join(build, "bench", binary), "--benchmark_filter=^" + name, "--benchmark_format=json"],
        env=env, capture_output=True, text=True, check=True).stdout
    times = []
    for b in json.loads(out)["benchmarks"]:
        if aggregate is not None and b.get("aggregate_name") != aggregate:
            continue
        if b.get("error_occurred"):
            raise SystemExit(name + ": " + b.get("error_message", "error"))
        times.append(b["real_time"])
    return statistics.median(times)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    env = load_env()
    figures = {(label, build): [] for label, *_ in CASES for build in (before, after)}
    for r in range(rounds):
        for label, binary, name, aggregate in CASES:
            # The order of the two builds alternates from round to round.
            for build in ((before, after) if r % 2 == 0 else (after, before)):
                figures[(label, build)].append(run_case(build, binary, name, aggregate, env))
    for label, *_ in CASES:
        b = statistics.median(figures[(label, before)])
        a = statistics.median(figures[(label, after)])
        print(f"{label}: before {b:.2f} ms, after {a:.2f} ms, ratio {a / b:.3f}")


if __name__ == "__main__":
    main()
