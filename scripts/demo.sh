#!/usr/bin/env bash
# The main job: builds what the demo needs, lays out an installation, starts the
# tracking server, runs the broker simulator with the plug-in over the example
# scenarios on several threads, stops everything and prints the stitched
# transactions from the server's store. The layout and the store stay afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/demo"
run="$here/build/demo-run"
threads=${DEMO_THREADS:-4}
messages=${DEMO_MESSAGES:-5}

"$here/scripts/setup.sh"

# ---- Build: only the demo's targets, one progress line ----------------------------
targets=(flowtap mtcompat evsink commonshared corbel ttserver brokersim flowtrail regtool hivetool setupfinish detect)
mkdir -p "$build"
echo "demo: building ${targets[*]} (compiler output: $build/build.log)"
if ! cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DTRELMON_BUILD_TESTS=OFF -DTRELMON_BUILD_BENCH=OFF -DTRELMON_SANITIZE= \
     >"$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log" >&2; echo "demo: configuration failed" >&2; exit 1
fi
set +e
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" 2>&1 | tee -a "$build/build.log" |
  awk '/^\[[0-9]+\/[0-9]+\]/ { if (tty) printf "\r  %-12s", $1; else last = $1; fflush() }
       END { if (tty) print ""; else if (last != "") print "  " last }' tty="$([ -t 1 ] && echo 1)"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  grep -E 'error|FAILED' "$build/build.log" | head -n 20 >&2
  echo "demo: build failed (see $build/build.log)" >&2
  exit 1
fi

# ---- Installation layout -----------------------------------------------------------
rm -rf "$run"
install="$run/install"
mkdir -p "$install/bin" "$install/lib/1" "$install/config" "$install/log" "$install/examples" \
         "$run/root" "$run/store"
for p in brokersim ttserver flowtrail regtool hivetool setupfinish detect; do cp "$build/bin/$p" "$install/bin/"; done
for l in flowtap mtcompat evsink corbel trelplat; do cp "$build/lib/lib$l.so" "$install/lib/"; done
cp "$build/lib/libQAVOCommonShared.so" "$install/lib/1/"
cp "$here"/peers/brokersim/examples/*.json "$here"/peers/brokersim/SCENARIOS.md "$install/examples/"
export TRELMON_ROOT="$run/root"
key='SOFTWARE\Orvik\Halden\Quorel\Sarnet Message Broker'
"$install/bin/regtool" set "$key" InstallDir --string "$install" >/dev/null
echo "demo: installation in $install (registry InstallDir under TRELMON_ROOT=$TRELMON_ROOT)"

# ---- Tracking server on a free loopback port ---------------------------------------
db="$run/store/events.db"
: >"$run/ttserver.log"  # there before the server writes to it, for the reads below
"$install/bin/ttserver" --listen tcp:127.0.0.1:0 --db "$db" --http 127.0.0.1:0 >>"$run/ttserver.log" 2>&1 &
server=$!
stop_server() { kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; }
trap stop_server EXIT
port=""
viewer=""
for _ in $(seq 1 500); do
  port=$(sed -n 's/^ttserver listening on tcp:[^:]*:\([0-9]*\),.*/\1/p' "$run/ttserver.log")
  viewer=$(sed -n 's/^ttserver viewer on \(http:[^ ]*\) .*/\1/p' "$run/ttserver.log")
  [ -n "$port" ] && [ -n "$viewer" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.02
done
if [ -z "$port" ] || [ -z "$viewer" ]; then
  cat "$run/ttserver.log" >&2; echo "demo: ttserver did not start" >&2; exit 1
fi
echo "demo: ttserver listening on tcp:127.0.0.1:$port, store $db"
echo "demo: transaction viewer at $viewer (read-only, loopback only; open while the demo runs)"

cat >"$install/config/broxqavo.cfg" <<CFG
# flowtap settings for the demo: every event is also written to the log (INFO).
logging.level=info
logging.limit=50000000
ttas.address=tcp:127.0.0.1:$port
eventwriter.mt=1
qavo.zk.InstallDir=$install
CFG
echo "SharedBuildNumber=1" >"$install/config/qavozkexits.cfg"
cp "$here/evsink/evsink.cfg" "$install/config/"

# ---- The broker with the plug-in ---------------------------------------------------
echo "demo: brokersim with flowtap (found through the registry), $threads threads x $messages messages per scenario"
"$install/bin/brokersim" --threads "$threads" --messages "$messages" "$install"/examples/*.json |
  tee "$run/brokersim.out" | sed 's/^/  /'
# The viewer shows what was stored: the transactions its API lists (one page of 200).
vport=${viewer##*:}; vport=${vport%/}
viewer_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$vport" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
listed=$(viewer_get '/api/transactions?limit=200' | grep -o '"flowId"' | wc -l || true)
echo "demo: the viewer lists ${listed:-0} transactions (first page of up to 200) at $viewer"
stop_server
trap - EXIT
echo "demo: ttserver stopped"

# ---- More to look at: the installation's registry, manifest and thread library ---------
for step in "$here"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "demo: $(basename "$step" .sh)"
  bash "$step" "$install" "$build"
done

# ---- What the store holds ------------------------------------------------------------
echo
"$install/bin/ttserver" query --db "$db" --json >"$run/query.json"
"$install/bin/flowtrail" --show 3 "$run/query.json" | tee "$run/flowtrail.out"
log="$install/log/broxqavo.log"
messages_run=$(awk '/messages in/ && !/all scenarios/ { n += $(NF-11) } END { print n+0 }' "$run/brokersim.out")
# Each count from where it lives: the plug-in's summary line (brokersim printed it
# from the plug-in's log), the server's store, the spool directory.
summary=$(sed -n 's/^brokersim: flowtap: Events: //p' "$run/brokersim.out" | tail -n 1)
handed=$(sed -n 's/^\([0-9]*\) handed over.*/\1/p' <<<"$summary")
kept=$(sed -n 's/.* \([0-9]*\) kept in the spool.*/\1/p' <<<"$summary")
dropped=$(sed -n 's/.* \([0-9]*\) dropped;.*/\1/p' <<<"$summary")
stored=$(sed -n 's/.* flow passes, \([0-9]*\) events;.*/\1/p' "$run/flowtrail.out")
echo
echo "demo: messages $messages_run; events handed over to flowtap ${handed:-?}, stored by the server ${stored:-?}," \
     "kept in the spool ${kept:-?}, dropped ${dropped:-?}"
# Events still waiting in the spools (the plug-in's and the tracking library's) are sent
# first by the broker's next start.
spooled=$({ find "$install/spool" -type f ! -name '.*' -printf '%s\n' 2>/dev/null || true; } | awk '{ n += $1 } END { print n+0 }')
if [ "$spooled" -gt 0 ]; then
  echo "demo: $spooled bytes still spooled in $install/spool; the broker's next start sends them first (\"run again\" below)"
fi
echo "demo: flowtap log: $log"
echo "demo: kept in $run:"
echo "  query again:  $install/bin/ttserver query --db $db [--flow FLOWID] [--json]"
echo "  as a tree:    $install/bin/ttserver query --db $db --json | $install/bin/flowtrail --show 10"
echo "  run again:    $install/bin/ttserver --listen tcp:127.0.0.1:$port --db $db &
                TRELMON_ROOT=$TRELMON_ROOT $install/bin/brokersim $install/examples/*.json"
echo "  view again:   $install/bin/ttserver --no-listen --db $db --http 127.0.0.1:8080
                then open http://127.0.0.1:8080/ (read-only; Ctrl-C stops it)"
echo "  remove:       rm -rf $run"
echo "demo: done"
