# Sourced by the whole-process benchmarks: run LABEL COMMAND... runs the command with its output
# to /dev/null under /usr/bin/time and appends "LABEL wall-seconds peak-KiB" to $RESULTS (the
# timing goes through $WORK/time.txt).
run() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >/dev/null
  echo "$label $(cat "$WORK/time.txt")" >> "$RESULTS"
}
