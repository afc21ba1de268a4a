#!/usr/bin/env bash
# Builds and runs the tests. Flavours: plain (default) runs every test; asan runs
# every test under AddressSanitizer+UndefinedBehaviorSanitizer; tsan runs the tests
# labelled "concurrency" under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
"$here/scripts/build.sh" "$flavour"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
labels=()
[ "$flavour" = tsan ] && labels=(-L concurrency)
cd "$here/build/$flavour"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "${labels[@]}"
echo "test: $flavour suite passed"
