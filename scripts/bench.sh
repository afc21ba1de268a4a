#!/usr/bin/env bash
# Builds and runs every benchmark (optimised, no sanitizers); each prints its
# ratios against a baseline measured in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" plain -DCMAKE_BUILD_TYPE=Release
export TRELMON_BUILD_DIR="$here/build/plain"
for exe in "$here"/build/plain/bin/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" "$@"
done
