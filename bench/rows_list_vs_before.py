#!/usr/bin/env python3
"""rows_list through two qv-ipc builds side by side in the same run, on SQLite and on the test
MariaDB server: a page of 50 rows (page 1 plain, page 1 with a text filter and a sort, page 200
sorted by the key) of a 100,000-row table, on a warm connection, rounds interleaved between the
builds; median, min and max per call and the ratio after / before, with the machine's load.

  bench/rows_list_vs_before.py --before PATH [--after PATH] [--engine sqlite|mariadb|all]
                               [--calls N] [--rounds N]

--before is the build to compare with (for example /work/before/build/dev/src/qv-ipc), --after
this tree's (build/dev/src/qv-ipc by default). Each build gets its own data directory. Answers are
read as lines, not decoded; both builds' answers (but their times) are compared byte for byte
once per case.
QV_BENCH_DB names the MariaDB benchmark database.

Needs sqlite3 and, for MariaDB, the test server (QV_TEST_MYSQL_* or /tmp/qv-test-servers/env) and
the mariadb client. Standard library only; nothing fails on a time.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ipc_bench import Ipc, env_var, server_form  # noqa: E402

ROWS = 100_000
BENCH_DB = os.environ.get("QV_BENCH_DB", "qv_bench_rows_list")
CREATE = ("CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, name VARCHAR(40) NOT NULL, "
          "score INTEGER NOT NULL, price DOUBLE NOT NULL, note VARCHAR(80))")
CASES = [
    ("page 1", {"page": 1}),
    ("page 1, text filter + sort", {"page": 1, "filters": [{"column": "name", "operator": ">=", "value": "name 5"}],
                                    "sorts": [{"column": "score", "direction": "DESC"}]}),
    ("page 200, sorted by key", {"page": 200, "sorts": [{"column": "id", "direction": "ASC"}]}),
]


def mariadb(sql, db=None):
    cmd = ["mariadb", "--no-defaults", "--skip-ssl", "-h", env_var("QV_TEST_MYSQL_HOST"),
           "-P", env_var("QV_TEST_MYSQL_PORT"), "-u", env_var("QV_TEST_MYSQL_USER"), "--batch", "-e", sql]
    if db:
        cmd.append(db)
    env = dict(os.environ, MYSQL_PWD=env_var("QV_TEST_MYSQL_PASSWORD"))
    subprocess.run(cmd, env=env, check=True, capture_output=True)


def fixtures(tmp, engines):
    forms = {}
    if "sqlite" in engines:
        path = os.path.join(tmp, "rows.db")
        fill = (f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT {ROWS}) "
                "INSERT INTO items SELECT x, x % 10, 'name ' || x, (x * 7919) % 100003, x * 0.25, "
                "CASE WHEN x % 3 = 0 THEN NULL ELSE 'note ' || x END FROM c;")
        subprocess.run(["sqlite3", path, CREATE + ";" + fill + "CREATE INDEX items_score ON items(score); ANALYZE;"],
                       check=True)
        forms["sqlite"] = {"name": "bench sqlite", "type": "sqlite", "config": {"type": "sqlite", "filePath": path}}
    if "mariadb" in engines:
        mariadb(f"DROP DATABASE IF EXISTS {BENCH_DB}; CREATE DATABASE {BENCH_DB}")
        mariadb(CREATE + "; INSERT INTO items SELECT seq, seq % 10, CONCAT('name ', seq), (seq * 7919) % 100003, "
                f"seq * 0.25, IF(seq % 3 = 0, NULL, CONCAT('note ', seq)) FROM seq_1_to_{ROWS}; "
                "CREATE INDEX items_score ON items(score); ANALYZE TABLE items", db=BENCH_DB)
        forms["mariadb"] = server_form("bench mariadb", "mariadb", "MYSQL", BENCH_DB)
    return forms


class Build:
    def __init__(self, label, binary, data_dir, forms):
        os.makedirs(data_dir)
        self.label = label
        self.ipc = Ipc(data_dir, binary=binary)
        self.ids = {}
        for engine, form in forms.items():
            cid = self.ipc.call("connections_create", {"data": form})["id"]
            self.ipc.call("connections_connect", {"id": cid})
            self.ids[engine] = cid

    def line(self, engine, case):
        db = "main" if engine == "sqlite" else BENCH_DB
        args = {"connectionId": self.ids[engine], "databaseName": db, "table": "items", "pageSize": 50,
                "filters": [], "sorts": []}
        args.update(case)
        return (json.dumps({"id": 0, "cmd": "rows_list", "args": args}) + "\n").encode()

    def run(self, line, calls):
        """Seconds per call; the last answer line."""
        stdin, stdout = self.ipc.proc.stdin, self.ipc.proc.stdout
        answer = b""
        start = time.perf_counter()
        for _ in range(calls):
            stdin.write(line)
            stdin.flush()
            answer = stdout.readline()
            while answer and not answer.startswith(b'{"id":0,'):
                answer = stdout.readline()
        elapsed = (time.perf_counter() - start) / calls
        if b'"ok"' not in answer[:20]:
            raise SystemExit(f"{self.label}: rows_list failed: {answer[:300]!r}")
        return elapsed, answer


def answer_text(answer):
    """The answer without its timing."""
    return re.sub(rb'"executionTime":[0-9]+', b'"executionTime":0', answer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=os.path.join(HERE, "..", "build", "dev", "src", "qv-ipc"))
    ap.add_argument("--engine", default="all", choices=["sqlite", "mariadb", "all"])
    ap.add_argument("--calls", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=9)
    a = ap.parse_args()
    engines = ["sqlite", "mariadb"] if a.engine == "all" else [a.engine]
    with tempfile.TemporaryDirectory(prefix="qv-rows-list-") as tmp:
        forms = fixtures(tmp, engines)
        builds = [Build("before", a.before, os.path.join(tmp, "before"), forms),
                  Build("after", a.after, os.path.join(tmp, "after"), forms)]
        print(f"rows_list of 50 rows, {a.calls} calls per round, {a.rounds} rounds interleaved; "
              f"load {os.getloadavg()[0]:.1f}")
        try:
            for engine in engines:
                for name, case in CASES:
                    lines = {b.label: b.line(engine, case) for b in builds}
                    answers = {}
                    for b in builds:  # warm both
                        _, answers[b.label] = b.run(lines[b.label], 20)
                    same = answer_text(answers["before"]) == answer_text(answers["after"])
                    times = {b.label: [] for b in builds}
                    for r in range(a.rounds):
                        # Which build goes first alternates by round.
                        for b in (builds if r % 2 == 0 else builds[::-1]):
                            times[b.label].append(b.run(lines[b.label], a.calls)[0])
                    med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
                    spread = "; ".join(f"{k} {med[k]:.3f} ms (min {min(v) * 1e3:.3f}, max {max(v) * 1e3:.3f})"
                                       for k, v in times.items())
                    print(f"{engine:>8} {name:<28} {spread}; after/before {med['after'] / med['before']:.3f}; "
                          f"answers {'byte-identical' if same else 'DIFFERENT'}")
        finally:
            for b in builds:
                b.ipc.close()
            if "mariadb" in engines:
                mariadb(f"DROP DATABASE IF EXISTS {BENCH_DB}")
        print(f"load after {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
