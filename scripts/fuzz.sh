#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 20)
# over its kept corpus (fuzz/<name>/corpus). Usage: scripts/fuzz.sh [SECONDS] [NAME]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
only=${2:-}
"$here/scripts/setup.sh"
build="$here/build/fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DTRELMON_BUILD_FUZZ=ON \
  -DTRELMON_BUILD_TESTS=OFF -DTRELMON_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
for dir in "$here"/fuzz/*/; do
  name=$(basename "$dir")
  [ -n "$only" ] && [ "$name" != "$only" ] && continue
  exe="$build/bin/fuzz_$name"
  [ -x "$exe" ] || continue
  mkdir -p "$dir/corpus"
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  # The last lines without libFuzzer's suggested dictionary: the final coverage
  # (cov: edges) and the number of runs, or what it found.
  "$exe" -max_total_time="$seconds" -print_final_stats=0 "$work" "$dir/corpus" 2>&1 |
    grep -v -e '^"' -e 'dictionary' | tail -n 3
  rm -rf "$work"
done
