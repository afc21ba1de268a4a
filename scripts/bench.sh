#!/usr/bin/env bash
# Builds and runs every benchmark (optimised, no sanitizers); each prints its
# ratios against a baseline measured in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" bench
export TRELMON_BUILD_DIR="$here/build/bench"
for exe in "$here"/build/bench/bin/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" "$@"
done
