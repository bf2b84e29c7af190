#!/usr/bin/env bash
# Builds the libFuzzer targets with the "fuzz" preset (clang, -fsanitize=fuzzer,address) and runs
# every fuzz_* target for its share of SECONDS (default 60). Each target keeps its corpus in
# build/fuzz/corpus/<name>; fuzz/<name>.dict and fuzz/<name>.seeds (one input per line, "\n" for a
# line feed) are used when present. Exits non-zero when a target crashes or cannot be built.
set -euo pipefail

total=${1:-60}
if ! [[ "$total" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
cd "$(dirname "$0")/.."

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/install-deps.sh)" >&2; exit 1; }
cmake --preset fuzz >/dev/null
build=build/fuzz
# Each target is built on its own so that one that does not build still lets the others run.
mapfile -t names < <(ninja -C "$build" -t targets all 2>/dev/null | sed -nE 's/^(fuzz_[A-Za-z0-9_]+): phony$/\1/p' | sort)
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets are defined" >&2
  exit 1
fi
status=0
targets=()
for name in "${names[@]}"; do
  if cmake --build --preset fuzz --target "$name"; then
    targets+=("$build/fuzz/$name")
  else
    echo "fuzz: $name does not build" >&2
    status=1
  fi
done
[ ${#targets[@]} -gt 0 ] || exit 1
share=$(( total / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  seeds="$build/seeds/$name"
  mkdir -p "$corpus" "$artifacts"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  if [ -f "fuzz/$name.seeds" ]; then
    n=0
    while IFS= read -r line || [ -n "$line" ]; do
      case "$line" in '#'*|'') continue ;; esac
      n=$((n + 1))
      # Every seed once per leading selector byte, so each dialect sees it.
      for selector in 0 1 2 3 4 5; do
        { printf "\\x0$selector"; printf '%b' "$line"; } > "$seeds/seed_${n}_$selector"
      done
    done < "fuzz/$name.seeds"
  fi
  args=(-max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -artifact_prefix="$artifacts/" -print_final_stats=1)
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  echo "fuzz: $name for ${share}s"
  if ! "$target" "${args[@]}" "$corpus" "$seeds"; then
    echo "fuzz: $name found a failure; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
