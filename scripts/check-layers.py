#!/usr/bin/env python3
"""The picture of the architecture, checked.

Every include of a project header under src/ (quoted or angled, by its path from src/ or relative to
the including file) must follow an arrow of the table below: a unit includes its own folder or a
folder it is allowed to build on. A header that another room or a backup client may include as an
interface may itself include only what such an includer could include directly. Anything else (an upward include, one engine reaching
into another, one provider room reaching into another past its interfaces, a backup client using
an engine's internals, two service folders leaning on each other) fails with the file and line.

usage: check-layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

# Layers, bottom up. A layer may include itself and the layers listed.
LAYERS = {
    "support":      [],
    "domain":       ["support"],
    "runtime":      ["domain", "support"],
    "repositories": ["runtime", "domain", "support"],
    "providers":    ["runtime", "domain", "support"],
    "services":     ["repositories", "providers", "runtime", "domain", "support"],
    "api":          ["services", "repositories", "providers", "runtime", "domain", "support"],
    "app":          ["api", "services", "repositories", "providers", "runtime", "domain", "support"],
    "shell":        ["app", "api", "runtime", "domain", "support"],
    "main.cpp":     ["shell", "app"],
}

# Inside providers/database: the shared parts, and the engines. Any folder not named here is an
# engine: it may include its own folder and `common` only.
PROVIDER_FOLDERS = {
    "common":  [],
    "tunnel":  ["common"],
    "factory": ["common", "*engines*"],
    "pool":    ["factory", "tunnel", "common"],
}

# Inside services: each folder and the folders it builds on. Files at services/ itself (the
# services aggregate) are open to every folder. No two folders may include each other.
SERVICE_FOLDERS = {
    "settings":           [],
    "connections":        [],
    "database":           ["settings"],
    "connection_runtime": ["connections", "database"],
    "queries":            ["database"],
    "sessions":           ["queries", "database"],
    "catalogue":          ["queries", "database", "connections"],
    "schema":             [],
    "saved_queries":      [],
    "history":            ["database"],
    "redis":              ["queries", "database"],
    "feedback":           ["web"],
    "promo":              ["web"],
    "web":                [],
    "exports":            ["queries", "database", "settings", "catalogue"],
    "imports":            ["sessions", "queries", "database"],
    "files":              [],
    "mcp":                ["connections", "connection_runtime", "database", "queries", "history", "settings",
                           "sessions", "assistant"],
    "backup_restore":     ["connections"],
    "drivers":            [],
    "assistant":          ["schema", "database", "queries", "redis", "connections", "settings", "catalogue"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

# JSON text from outside is parsed through the one bounded entry point: a direct call of the
# library's parser anywhere else is refused.
JSON_ENTRY = "support/json/json_input.cpp"
DIRECT_PARSE = re.compile(
    r'\b(?:Json|json|ordered_json|basic_json\s*<[^>]*>|nlohmann::\w+)\s*::\s*'
    r'(?:parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bson|from_bjdata)\s*\(')
PARSE_OPERATORS = re.compile(r'>>\s*\w*json\w*\s*;|operator""\s*_json|"\s*_json\b')


def direct_parse(line):
    code = line.split("//", 1)[0]
    return DIRECT_PARSE.search(code) or PARSE_OPERATORS.search(code)


def layer_of(rel):
    top = rel.split("/")[0]
    return top if top in LAYERS else None


def provider_folder(rel):
    parts = rel.split("/")
    if len(parts) >= 4 and parts[0] == "providers" and parts[1] == "database":
        return parts[2]
    return None


# The provider rooms. A room reaches another only through the headers listed here as its
# interfaces (and, for the backup clients, the engines' native sessions below); everything else in
# a room is its own.
PROVIDER_ROOMS = ("database", "ai", "delivery", "backup_restore")
ROOM_INTERFACES = {
    "database": {
        "providers/database/common/engine_info.hpp",       # the record of an engine row
        "providers/database/factory/engine_registry.hpp",  # every kind's row
        "providers/database/common/driver_lookup.hpp",     # the driver search of an engine row
    },
    "ai": set(),
    "delivery": set(),
    "backup_restore": set(),
}

# Each engine's native session: all a backup client may use of its engine (a connection opened
# from what the client is given, statements on it, its cancel). The rest of an engine's folder is
# its own.
NATIVE_SESSIONS = {
    "postgres": ("providers/database/postgres/pg_native_session.hpp",),
    "mysql": ("providers/database/mysql/my_native_session.hpp",),
    "mssql": ("providers/database/mssql/ms_native_session.hpp",),
    "oracle": ("providers/database/oracle/oracle_native_session.hpp",),
    # The session's replies are RESP values: the value and the command encoder, not the parser.
    "redis": ("providers/database/redis/redis_native_session.hpp", "providers/database/redis/resp_value.hpp"),
}

# Backup clients of an engine that another engine's provider serves (CockroachDB speaks the
# PostgreSQL protocol through the PostgreSQL provider's client).
BACKUP_CLIENT_ENGINES = {"cockroach": "postgres"}


def provider_room(rel):
    parts = rel.split("/")
    if len(parts) >= 3 and parts[0] == "providers" and parts[1] in PROVIDER_ROOMS:
        return parts[1]
    return None


def backup_client_folder(rel):
    """The engine of a backup client (providers/backup_restore/clients/<engine>/...): it may use
    the native session of the database engine of the same name."""
    parts = rel.split("/")
    if len(parts) >= 5 and parts[:3] == ["providers", "backup_restore", "clients"]:
        return BACKUP_CLIENT_ENGINES.get(parts[3], parts[3])
    return None


def service_folder(rel):
    parts = rel.split("/")
    if parts[0] == "services" and len(parts) >= 3:
        return parts[1]
    return None  # a file at services/ itself


def engine_private(inc):
    """The engine whose folder holds `inc`, or None for the shared provider folders."""
    folder = provider_folder(inc)
    return folder if folder is not None and folder not in PROVIDER_FOLDERS else None


def violation(src, inc):
    """Why `src` may not include `inc`, or None."""
    a, b = layer_of(src), layer_of(inc)
    if a is None or b is None:
        return f"unknown layer ({src} -> {inc})"
    # An engine's headers are its own: only the engine and the factory (which lists the engines)
    # see them; everything else reaches an engine through the provider interface and its row.
    engine = engine_private(inc)
    if engine is not None and provider_folder(src) not in (engine, "factory"):
        client = backup_client_folder(src)
        if client is not None:
            session = NATIVE_SESSIONS.get(client, ())
            if inc in session:
                return None
            uses = f"it uses {' and '.join(session)} only" if session else "its engine exports no native session"
            return f"a backup client may not use providers/database/{engine}'s internals ({uses})"
        return f"providers/database/{engine} is private to its engine and the factory"
    if a != b:
        return None if b in LAYERS[a] else f"layer {a} may not include {b}"
    if a == "providers":
        ra, rb = provider_room(src), provider_room(inc)
        if ra != rb:
            if rb is not None and inc in ROOM_INTERFACES[rb]:
                return None
            named = ", ".join(sorted(ROOM_INTERFACES.get(rb, ()))) or "none"
            return f"providers/{ra} may not include providers/{rb} (its interfaces: {named})"
        fa, fb = provider_folder(src), provider_folder(inc)
        if fa is None or fb is None or fa == fb:
            return None
        allowed = PROVIDER_FOLDERS.get(fa, ["common"])
        if fb in allowed:
            return None
        if "*engines*" in allowed and fb not in PROVIDER_FOLDERS:
            return None
        return f"providers/database/{fa} may not include providers/database/{fb}"
    if a == "services":
        fa, fb = service_folder(src), service_folder(inc)
        if fb is None or fa == fb:
            return None
        if fa is None:
            return f"services/{pathlib.Path(src).name} may not include services/{fb}"
        if fa not in SERVICE_FOLDERS:
            return f"services/{fa} is not in the table of service folders"
        if fb in SERVICE_FOLDERS[fa]:
            return None
        return f"services/{fa} may not include services/{fb}"
    return None


def outsiders(rel):
    """Files outside the fence that may include `rel` as an interface: what `rel` itself includes
    must be open to each of them too, or it would hand them what the fence refuses."""
    out = []
    for engine, headers in NATIVE_SESSIONS.items():
        if rel in headers:
            client = next((c for c, e in BACKUP_CLIENT_ENGINES.items() if e == engine), engine)
            out.append(f"providers/backup_restore/clients/{client}/outsider.cpp")
    for room, headers in ROOM_INTERFACES.items():
        if rel in headers:
            out.extend(f"providers/{other}/outsider.cpp" for other in PROVIDER_ROOMS if other != room)
    return out


def resolve(root, path, quote, inc):
    """The file under `root` an include names, as a path from `root`, or None when it is not a
    project file (a system header, a generated file). A quoted include is looked up beside the
    including file first, as the compiler does."""
    candidates = []
    if quote == '"':
        candidates.append(path.parent / inc)
    candidates.append(root / inc)
    top = root.resolve()
    for candidate in candidates:
        if candidate.is_file():
            full = candidate.resolve()
            try:
                return full.relative_to(top).as_posix()
            except ValueError:
                return None  # outside the tree
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    failures = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        fence = outsiders(rel)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if rel != JSON_ENTRY and direct_parse(line):
                print(f"{root / rel}:{number}: JSON text is parsed through support/json/json_input.hpp only: "
                      f"{line.strip()}")
                failures += 1
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, written = m.group(1), m.group(2)
            inc = resolve(root, path, quote, written)
            if inc is None:
                continue
            shown = f'#include "{written}"' if quote == '"' else f"#include <{written}>"
            if inc != written:
                shown += f" ({inc})"
            why = violation(rel, inc)
            if why:
                print(f"{root / rel}:{number}: {why}: {shown}")
                failures += 1
                continue
            for outsider in fence:
                why = violation(outsider, inc)
                if why:
                    print(f"{root / rel}:{number}: an interface may not re-export what its fence refuses "
                          f"({why}): {shown}")
                    failures += 1
                    break
    if failures:
        print(f"check-layers: {failures} include(s) or parser call(s) against the rules")
        return 1
    print("check-layers: every include follows the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
