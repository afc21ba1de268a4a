#!/usr/bin/env bash
# Counts the instructions exit_bench spends a message, under callgrind: the exit's
# callbacks on the broker threads (the stand-in broker's calls among them) and the
# background threads. Counts do not move with the machine's load, so two builds can
# be compared on a busy machine where CPU times swing by half between runs.
#
#   bench/count_exit.sh [messages a run]      (default 2000; one round)
#
# The exit runs 5 x messages in all (warm-up, one round, the count of broker calls).
# COUNT_BUILD_DIR picks the build tree (default build/plain; the programs and
# libraries under its bin/ and lib/ are taken as they are), COUNT_OUT where the
# callgrind file and the summary are kept (default a fresh directory under /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
messages=${1:-2000}
build=$(cd "${COUNT_BUILD_DIR:-$here/build/plain}" && pwd)
out=${COUNT_OUT:-$(mktemp -d /tmp/exit-count-XXXXXX)}
mkdir -p "$out"
for tool in valgrind callgrind_annotate; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "count_exit: $tool is not installed (the distribution's valgrind package)" >&2
    exit 1
  fi
done
if [ ! -x "$build/bin/exit_bench" ]; then
  echo "count_exit: no $build/bin/exit_bench; build the target exit_bench first" >&2
  exit 1
fi
echo "count_exit: exit_bench $messages 1 under callgrind, into $out"
TRELMON_BUILD_DIR="$build" valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
  "$build/bin/exit_bench" "$messages" 1 >"$out/exit_bench.txt" 2>"$out/valgrind.txt"
callgrind_annotate --tree=caller --inclusive=yes --threshold=100 "$out/callgrind.out" 2>/dev/null |
  python3 "$here/bench/exit/count_summary.py" | tee "$out/summary.txt"
echo "count_exit: kept $out (callgrind.out, exit_bench.txt, summary.txt)"
