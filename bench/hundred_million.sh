#!/usr/bin/env bash
# The SQLite store at a hundred million events, in one run: a store of EVENTS of the
# plug-in's events made by store_prefill (sealed blocks, several at once), the viewer's
# pages over it (viewer_bench), then ingest_bench into an empty store and into this
# one (rate, CPU, bytes written and disk per event, peak memory, lookups) and the
# retention of its oldest day beside a writer. The store is removed at the end, also
# when a step fails or the run is interrupted.
#
# usage: bench/hundred_million.sh [EVENTS]   (default 100000000; about 375 bytes each)
# TRELMON_BUILD_DIR names the build to run (default build/plain); TMPDIR where the
# store goes (it needs about 400 bytes an event free, and 4 GB more).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
events=${1:-100000000}
export TRELMON_BUILD_DIR=${TRELMON_BUILD_DIR:-$here/build/plain}
bin=$TRELMON_BUILD_DIR/bin
for exe in store_prefill viewer_bench ingest_bench ttserver; do
  [ -x "$bin/$exe" ] || { echo "hundred_million: $bin/$exe is not built" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/hundred-million.XXXXXX")
trap 'rm -rf "$work"' EXIT
needed_kb=$(( events * 400 / 1024 + 4 * 1024 * 1024 ))
free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt "$needed_kb" ]; then
  echo "hundred_million: $((free_kb / 1048576)) GB free under $work, $((needed_kb / 1048576)) GB needed" >&2
  exit 1
fi
store=$work/store
echo "== hundred_million: $events events, $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/store_prefill" --events "$events" "$store"
echo "== store: $(du -sb "$store" | cut -f1) bytes, $(ls "$store" | grep -c '\.block$') blocks"
echo "== viewer_bench over it"
"$bin/viewer_bench" "$events" "$store"
echo "== ingest_bench into an empty store and into it, then its oldest day dropped"
"$bin/ingest_bench" --events 500000 --store "$store"
echo "== hundred_million: done $(date -u '+%F %T') UTC"
