#!/usr/bin/env bash
# Profiles exit_bench: builds it with optimisation and debug information, records it
# under perf with DWARF call graphs, and prints the broker threads' and the
# background threads' top symbols (self and children) and their self time by library.
#
#   bench/profile_exit.sh [messages a run] [rounds]      (default 20000 1)
#
# PROFILE_BUILD_DIR picks the build tree (default build/profile, RelWithDebInfo, no
# tests; an existing build/plain is RelWithDebInfo too). PROFILE_FREQ sets the
# sampling rate (default 999 Hz), PROFILE_OUT where perf.data and the summary are
# kept (default a fresh directory under /tmp, printed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
messages=${1:-20000}
rounds=${2:-1}
build=${PROFILE_BUILD_DIR:-$here/build/profile}
freq=${PROFILE_FREQ:-999}
out=${PROFILE_OUT:-$(mktemp -d /tmp/exit-profile-XXXXXX)}
mkdir -p "$out"

if ! command -v perf >/dev/null 2>&1; then
  echo "profile_exit: perf is not installed (the distribution's linux-perf package)" >&2
  exit 1
fi
# Sampling one's own processes needs perf_event_paranoid <= 2; kernel frames (page
# faults, mprotect) need <= 1 or root.
paranoid=$(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null || echo 2)
if [ "$(id -u)" -ne 0 ] && [ "$paranoid" -gt 2 ]; then
  echo "profile_exit: kernel.perf_event_paranoid is $paranoid; perf cannot sample." >&2
  echo "  As root: sysctl kernel.perf_event_paranoid=1 (kernel frames included) or 2 (user only)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ] && [ "$paranoid" -gt 1 ]; then
  echo "profile_exit: perf_event_paranoid is $paranoid: user-space frames only (no page faults);" >&2
  echo "  sysctl kernel.perf_event_paranoid=1 as root shows the kernel's part as well" >&2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  "$here/scripts/setup.sh"
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTRELMON_BUILD_TESTS=OFF -DTRELMON_SANITIZE= "${launcher[@]}" >/dev/null
fi
# An empty type is the tree's default, RelWithDebInfo (the top CMakeLists.txt).
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
if [ -n "$type" ] && [ "$type" != "RelWithDebInfo" ]; then
  echo "profile_exit: $build is a '$type' build; the profile needs RelWithDebInfo" >&2
  exit 1
fi
cmake --build "$build" --target exit_bench -j "$(nproc)"

echo "profile_exit: recording exit_bench $messages $rounds at $freq Hz into $out/perf.data"
# The stack copy of 16 KiB holds the broker's deepest callback chains.
TRELMON_BUILD_DIR="$build" perf record -q -F "$freq" --call-graph dwarf,16384 \
  -o "$out/perf.data" -- "$build/bin/exit_bench" "$messages" "$rounds" | tee "$out/exit_bench.txt"
perf script -i "$out/perf.data" -F comm,pid,tid,ip,sym,dso 2>/dev/null |
  python3 "$here/bench/exit/perf_summary.py" | tee "$out/summary.txt"
echo "profile_exit: kept $out (perf.data, exit_bench.txt, summary.txt)"
