#!/usr/bin/env bash
# Profiles the ttserver that ingest_bench measures (the second it starts; the first
# takes the recording): records it under perf with DWARF call graphs and prints each
# of its threads' share of the samples with their top symbols, self and children.
#
#   bench/ingest/profile_ingest.sh [events]      (default 300000)
#
# PROFILE_BUILD_DIR picks the build tree (default build/plain, RelWithDebInfo),
# PROFILE_OUT where perf.data, the benchmark's output and the summary are kept
# (default a fresh directory under /tmp, printed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
events=${1:-300000}
build=${PROFILE_BUILD_DIR:-$here/build/plain}
out=${PROFILE_OUT:-$(mktemp -d /tmp/ingest-profile-XXXXXX)}
mkdir -p "$out"
command -v perf >/dev/null 2>&1 || { echo "profile_ingest: perf is not installed" >&2; exit 1; }
[ -x "$build/bin/ingest_bench" ] || { echo "profile_ingest: no $build/bin/ingest_bench; build it first" >&2; exit 1; }

TRELMON_BUILD_DIR="$build" "$build/bin/ingest_bench" --events "$events" --prefill 0 >"$out/ingest_bench.txt" 2>&1 &
bench=$!
first="" server=""
while [ -z "$server" ] && kill -0 "$bench" 2>/dev/null; do
  pid=$(pgrep -P "$bench" -x ttserver || true)
  if [ -n "$pid" ] && [ -z "$first" ]; then first=$pid; fi
  if [ -n "$pid" ] && [ "$pid" != "$first" ]; then server=$pid; fi
  sleep 0.02
done
[ -n "$server" ] || { echo "profile_ingest: ingest_bench ended before its measured ttserver started" >&2; exit 1; }
# perf follows the threads that exist when it attaches: wait for the writer and the
# second network thread.
while [ "$(ls "/proc/$server/task" 2>/dev/null | wc -l)" -lt 3 ]; do sleep 0.01; done
perf record -q -F 999 --call-graph dwarf,16384 -o "$out/perf.data" -p "$server" 2>"$out/perf.err" || true
wait "$bench" || true

# The summary: every thread's own top symbols (self, then with what they call).
set +o pipefail  # head ends the reports' pipes early
perf report -i "$out/perf.data" --no-children --sort pid,sym --stdio -g none 2>/dev/null | grep '%' | grep -v '^#' \
  >"$out/self.txt"
perf report -i "$out/perf.data" --children --sort pid,sym --stdio -g none 2>/dev/null | grep '%' | grep -v '^#' \
  >"$out/children.txt"
{
  total=$(perf script -i "$out/perf.data" -F tid 2>/dev/null | wc -l)
  echo "ttserver: $total samples; $(grep 'into an empty store' "$out/ingest_bench.txt" | sed 's/^ *//')"
  perf script -i "$out/perf.data" -F tid 2>/dev/null | sort | uniq -c | sort -rn |
  while read -r count tid; do
    echo
    echo "== thread $tid: $count samples, $((100 * count / total))% of ttserver's (percentages below: of all)"
    echo "   self:"
    grep " $tid:ttserver " "$out/self.txt" | head -12 | sed "s/ $tid:ttserver//" | cut -c1-110
    echo "   with what it calls:"
    grep " $tid:ttserver " "$out/children.txt" | grep -v 'clone3\|start_thread\|0x0000\|\[unknown\]' | head -16 |
      sed "s/ $tid:ttserver//" | cut -c1-120
  done
} | tee "$out/summary.txt"
echo "profile_ingest: kept $out (perf.data, ingest_bench.txt, summary.txt)"
