#!/usr/bin/env bash
# Starts the program. HEADLESS=1 runs it under xvfb-run, for machines without a graphical session.
set -euo pipefail
bin=${1:-build/dev/src/quorvanta}
[ $# -gt 0 ] && shift
if [ ! -x "$bin" ]; then
  echo "run.sh: $bin is not built (make build)" >&2
  exit 1
fi
if [ "${HEADLESS:-0}" = "1" ]; then
  if ! command -v xvfb-run >/dev/null; then
    echo "run.sh: HEADLESS=1 needs xvfb-run (Debian package xvfb)" >&2
    exit 1
  fi
  echo "Running headless under Xvfb; stop with Ctrl-C." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$bin" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quorvanta opens a window and needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set)." >&2
  echo "Start it from a desktop session, or run it headless with: make run HEADLESS=1" >&2
  exit 1
fi
exec "$bin" "$@"
