#!/usr/bin/env python3
"""The layer check refuses what crosses a fence and lets the named interfaces through.

Each case lays out a small source tree (the including file and the header it names), runs
scripts/check-layers.py on it and compares the verdict and the reason it prints.

usage: check_layers_fences.py CHECK_LAYERS_SCRIPT
"""
import pathlib
import subprocess
import sys
import tempfile

# (including file, included header, refusal text or None when it must pass)
CASES = [
    ("providers/ai/ai_http.cpp", "providers/delivery/http_get.hpp",
     "providers/ai may not include providers/delivery"),
    ("providers/delivery/http_get.cpp", "providers/database/pool/connection_pool.hpp",
     "providers/delivery may not include providers/database"),
    ("providers/database/pool/connection_pool.cpp", "providers/backup_restore/clients/factory.hpp",
     "providers/database may not include providers/backup_restore"),
    ("providers/ai/ai_http.cpp", "providers/database/factory/engine_registry.hpp", None),
    ("providers/backup_restore/clients/mssql/mssql_backup_client.cpp", "providers/database/mssql/ms_pool.hpp",
     "a backup client may not use providers/database/mssql's internals"),
    ("providers/backup_restore/clients/redis/redis_key_backup.cpp", "providers/database/redis/resp.hpp",
     "a backup client may not use providers/database/redis's internals"),
    ("providers/backup_restore/clients/redis/redis_key_backup.cpp",
     "providers/database/postgres/pg_native_session.hpp",
     "a backup client may not use providers/database/postgres's internals"),
    ("providers/backup_restore/clients/mysql/mysql_client.cpp", "providers/database/mysql/my_client.hpp",
     "a backup client may not use providers/database/mysql's internals"),
    ("providers/backup_restore/clients/mongodb/mongodb_client.cpp",
     "providers/database/mongodb/provider/mongo_catalog.hpp", "its engine exports no native session"),
    ("providers/backup_restore/tools/docker.cpp", "providers/database/mssql/ms_native_session.hpp",
     "providers/database/mssql is private to its engine and the factory"),
    ("services/backup_restore/backup_restore_service.cpp", "providers/database/oracle/oracle_native_session.hpp",
     "providers/database/oracle is private to its engine and the factory"),
    ("providers/backup_restore/clients/mssql/mssql_backup_client.cpp",
     "providers/database/mssql/ms_native_session.hpp", None),
    ("providers/backup_restore/clients/cockroach/crdb_jobs.cpp",
     "providers/database/postgres/pg_native_session.hpp", None),
    ("providers/backup_restore/clients/factory.cpp", "providers/database/factory/engine_registry.hpp", None),
]


# Other include forms: (files of the tree, refusal text or None, the include line it must name).
FORM_CASES = [
    # A path relative to the including file names the same header.
    ({"providers/ai/openai/ai_chat.cpp": '#include "../../delivery/http_get.hpp"\n',
      "providers/delivery/http_get.hpp": "#pragma once\n"},
     "providers/ai may not include providers/delivery", '#include "../../delivery/http_get.hpp"'),
    # An angle include of a project header is a project include.
    ({"providers/ai/ai_http.cpp": "#include <providers/delivery/http_get.hpp>\n",
      "providers/delivery/http_get.hpp": "#pragma once\n"},
     "providers/ai may not include providers/delivery", "#include <providers/delivery/http_get.hpp>"),
    ({"support/text/a.cpp": "#include <string>\n#include <support/text/a.hpp>\n",
      "support/text/a.hpp": "#pragma once\n"}, None, None),
    # A header beside the file, named by its file name alone.
    ({"support/text/a.cpp": '#include "a.hpp"\n', "support/text/a.hpp": '#include "domain/x.hpp"\n',
      "domain/x.hpp": "#pragma once\n"},
     "layer support may not include domain", '#include "domain/x.hpp"'),
    # A native session may not hand a backup client the engine's internals.
    ({"providers/backup_restore/clients/redis/redis_key_backup.cpp":
          '#include "providers/database/redis/redis_native_session.hpp"\n',
      "providers/database/redis/redis_native_session.hpp": '#include "providers/database/redis/resp.hpp"\n',
      "providers/database/redis/resp.hpp": "#pragma once\n"},
     "an interface may not re-export what its fence refuses", '#include "providers/database/redis/resp.hpp"'),
    ({"providers/backup_restore/clients/redis/redis_key_backup.cpp":
          '#include "providers/database/redis/redis_native_session.hpp"\n',
      "providers/database/redis/redis_native_session.hpp": '#include "providers/database/redis/resp_value.hpp"\n',
      "providers/database/redis/resp_value.hpp": "#pragma once\n"}, None, None),
    # Nor may a room's interface hand another room what lies behind it.
    ({"providers/database/factory/engine_registry.hpp": '#include "providers/database/postgres/pg_client.hpp"\n',
      "providers/database/postgres/pg_client.hpp": "#pragma once\n"},
     "an interface may not re-export what its fence refuses",
     '#include "providers/database/postgres/pg_client.hpp"'),
]


def run_tree(script, files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, script, str(root)], capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


def run_case(script, src, inc):
    return run_tree(script, {inc: "#pragma once\n", src: f'#include "{inc}"\n'})


def main():
    script = sys.argv[1]
    failures = 0
    for src, inc, refusal in CASES:
        code, out = run_case(script, src, inc)
        if refusal is None:
            ok = code == 0
        else:
            ok = code == 1 and refusal in out and f'#include "{inc}"' in out
        if not ok:
            failures += 1
            want = "passes" if refusal is None else f"refused with '{refusal}'"
            print(f"FAIL {src} -> {inc}: expected it {want}; exit {code}, output:\n{out}")
    for files, refusal, line in FORM_CASES:
        code, out = run_tree(script, files)
        ok = code == 0 if refusal is None else (code == 1 and refusal in out and line in out)
        if not ok:
            failures += 1
            want = "passes" if refusal is None else f"refused with '{refusal}' at {line}"
            print(f"FAIL {sorted(files)}: expected it {want}; exit {code}, output:\n{out}")
    print(f"{len(CASES) + len(FORM_CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
