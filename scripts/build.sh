#!/usr/bin/env bash
# Configures and builds one flavour: plain (default), asan, tsan, or bench (optimised,
# no tests).
# The build tree is build/<flavour>; it is laid out like an installation.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
shift || true
case "$flavour" in
  plain) sanitize="" ;;
  asan)  sanitize="address,undefined" ;;
  tsan)  sanitize="thread" ;;
  bench) sanitize=""; set -- -DCMAKE_BUILD_TYPE=Release -DTRELMON_BUILD_TESTS=OFF "$@" ;;
  *) echo "build: unknown flavour '$flavour' (plain, asan, tsan, bench)" >&2; exit 2 ;;
esac
"$here/scripts/setup.sh"
# A compiler cache, when the machine has one, makes rebuilds of unchanged files free.
if command -v ccache >/dev/null 2>&1; then
  set -- -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
fi
cmake -S "$here" -B "$here/build/$flavour" -G Ninja \
  -DTRELMON_SANITIZE="$sanitize" "$@" >/dev/null
cmake --build "$here/build/$flavour" -j "$(nproc)"
