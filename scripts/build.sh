#!/usr/bin/env bash
# Configures and builds one flavour: plain (default), asan or tsan.
# The build tree is build/<flavour>; it is laid out like an installation.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
shift || true
case "$flavour" in
  plain) sanitize="" ;;
  asan)  sanitize="address,undefined" ;;
  tsan)  sanitize="thread" ;;
  *) echo "build: unknown flavour '$flavour' (plain, asan, tsan)" >&2; exit 2 ;;
esac
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/$flavour" -G Ninja \
  -DTRELMON_SANITIZE="$sanitize" "$@" >/dev/null
cmake --build "$here/build/$flavour" -j "$(nproc)"
