#!/usr/bin/env bash
# The main job: builds what the demo needs, lays out an installation, starts the
# tracking server with its viewer, runs the broker simulator with the plug-in over the
# example scenarios on several threads, waits until every event the plug-in took is
# stored (sending what it spooled), shows a bounded sample of the store and ends with
# the run's counts. The layout and the store stay afterwards.
#
#   scripts/demo.sh [--keep-viewer]
#
# On a terminal the viewer stays up until Enter is pressed; --keep-viewer leaves it
# running after the demo returns (its process id and how to stop it are printed).
# Without a terminal on standard input the demo never waits for anyone.
#
# Environment: DEMO_THREADS, DEMO_MESSAGES (the run's size), DEMO_WAIT (seconds to
# wait for the spool to be sent, 300), DEMO_PAUSE_SERVER=N (the server is paused for
# the broker's first N seconds, so that the plug-in spools), DEMO_BUILD (an existing build
# tree to take the programs from: no setup and no build), DEMO_RUN (where the layout
# and the store go, build/demo-run).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
keep_viewer=0
for arg in "$@"; do
  case "$arg" in
    --keep-viewer) keep_viewer=1 ;;
    *) echo "usage: scripts/demo.sh [--keep-viewer]" >&2; exit 2 ;;
  esac
done
build=${DEMO_BUILD:-"$here/build/demo"}
run=${DEMO_RUN:-"$here/build/demo-run"}
threads=${DEMO_THREADS:-4}
messages=${DEMO_MESSAGES:-5}
wait_seconds=${DEMO_WAIT:-300}

# ---- Build: only the demo's targets, one progress line ----------------------------
targets=(flowtap mtcompat evsink commonshared corbel ttserver brokersim flowtrail regtool hivetool setupfinish detect)
if [ -n "${DEMO_BUILD:-}" ]; then
  echo "demo: programs from the build tree $build (DEMO_BUILD; nothing is built)"
else
  "$here/scripts/setup.sh"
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
stop_server() { kill -CONT "$server" 2>/dev/null; kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; }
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
echo "demo: transaction viewer at $viewer (read-only, loopback only; it stays up until the demo's end)"
vport=${viewer##*:}; vport=${vport%/}
viewer_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$vport" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
# The events this server has stored (the store was made by it, so that is the store's count).
stored_now() {
  viewer_get /metrics 2>/dev/null | awk '$1 == "trelmon_ttserver_events_stored_total" { print $2 + 0; found = 1 }
                                         END { if (!found) print -1 }'
}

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
# Each broker run's counts, from the plug-in's summary line that brokersim prints.
handed_total=0
dropped_total=0
broker_run() {  # output file, then brokersim's arguments
  local out=$1; shift
  "$install/bin/brokersim" "$@" "$install"/examples/*.json >"$out" 2>&1
  local summary
  summary=$(sed -n 's/^brokersim: flowtap: Events: //p' "$out" | tail -n 1)
  if [ -z "$summary" ]; then
    cat "$out" >&2; echo "demo: brokersim printed no summary of the plug-in" >&2; exit 1
  fi
  handed_total=$((handed_total + $(sed -n 's/^\([0-9]*\) handed over.*/\1/p' <<<"$summary")))
  dropped_total=$((dropped_total + $(sed -n 's/.* \([0-9]*\) dropped;.*/\1/p' <<<"$summary")))
}
spooled_bytes() {
  { find "$install/spool" -type f -name '*.spool' -printf '%s\n' 2>/dev/null || true; } | awk '{ n += $1 } END { print n+0 }'
}

echo "demo: brokersim with flowtap (found through the registry), $threads threads x $messages messages per scenario"
pause=${DEMO_PAUSE_SERVER:-0}
if [ "$pause" -gt 0 ]; then
  # The server away for a while, as after a restart or a network fault: the plug-in spools.
  kill -STOP "$server"
  echo "demo: ttserver paused for the broker's first $pause s (DEMO_PAUSE_SERVER): the plug-in spools meanwhile"
  ( exec </dev/null >/dev/null 2>&1; trap 'kill "$sleeper"' TERM
    sleep "$pause" & sleeper=$!; wait "$sleeper" && kill -CONT "$server" ) &
  resumer=$!
fi
broker_run "$run/brokersim.out" --threads "$threads" --messages "$messages"
sed 's/^/  /' "$run/brokersim.out"
if [ "$pause" -gt 0 ]; then
  kill "$resumer" 2>/dev/null || true
  kill -CONT "$server"
fi

# ---- Until every event is stored ------------------------------------------------------
# What the plug-in could not hand on before the broker stopped waits in its spool (and
# the tracking library's); a start of the broker sends it first. So the demo starts the
# broker without messages while something is spooled, and watches the server's count
# until it holds every event taken (less any dropped) or the deadline passes.
# With nothing spooled and no progress for 15 s, what is missing is not coming.
expected=$((handed_total - dropped_total))
deadline=$((SECONDS + wait_seconds))
starts=0
last_stored=-1
last_progress=$SECONDS
said=-10
while :; do
  stored=$(stored_now)
  [ "$stored" -ge "$expected" ] && break
  [ "$SECONDS" -ge "$deadline" ] && break
  [ "$stored" -ne "$last_stored" ] && { last_stored=$stored; last_progress=$SECONDS; }
  spooled=$(spooled_bytes)
  [ "$spooled" -eq 0 ] && [ $((SECONDS - last_progress)) -ge 15 ] && break
  if [ "$spooled" -gt 0 ]; then
    starts=$((starts + 1))
    if [ $((SECONDS - said)) -ge 10 ]; then
      echo "demo: $stored of $expected events stored, $spooled bytes spooled: broker starts without messages send them"
      said=$SECONDS
    fi
    broker_run "$run/brokersim-send-$starts.out" --messages 0
    expected=$((handed_total - dropped_total))
  else
    sleep 0.2  # the last batches are on their way to the store
  fi
done
spooled=$(spooled_bytes)

# ---- More to look at: the installation's registry, manifest and thread library ---------
for step in "$here"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "demo: $(basename "$step" .sh)"
  bash "$step" "$install" "$build"
done

# ---- A sample of the store: bounded, whatever its size (query --json and flowtrail
# build the whole answer in memory, so they are for a few transactions) ------------------
echo
echo "demo: the store's first events (ttserver export --limit 6, one JSON object a line):"
"$install/bin/ttserver" export --db "$db" --limit 6 >"$run/sample.jsonl"
cut -c 1-160 "$run/sample.jsonl" | sed 's/^/  /'
flow=$(sed -n 's/.*"flowId":"\([^"]*\)".*/\1/p' "$run/sample.jsonl" | head -n 1)
if [ -n "$flow" ]; then
  echo "demo: their transaction with its links (ttserver query --flow ID):"
  "$install/bin/ttserver" query --db "$db" --flow "$flow" | cut -c 1-160 | sed 's/^/  /'
  echo "demo: its end-to-end path in the viewer: ${viewer}#/t/$flow"
fi

# ---- The run's counts, each from where it lives -----------------------------------------
messages_run=$(awk '/messages in/ && !/all scenarios/ { n += $(NF-11) } END { print n+0 }' "$run/brokersim.out")
check=$("$install/bin/ttserver" check --db "$db" | tail -n 1)
in_store=$(sed -n 's/.* transactions, \([0-9]*\) events$/\1/p' <<<"$check")
listed=$(viewer_get '/api/transactions?limit=200' | grep -o '"flowId"' | wc -l || true)
echo
echo "demo: messages $messages_run; events handed over to flowtap $handed_total, in the store ${in_store:-?}" \
     "(ttserver check), dropped $dropped_total"
sent_by=""
[ "$starts" -gt 0 ] && sent_by=" (what was spooled sent by $starts broker starts without messages)"
if [ "${in_store:-0}" -ge "$expected" ]; then
  echo "demo: every event is stored$sent_by"
  # A spool file goes once all of it is acknowledged; a later start finds the rest
  # already stored, and the server keeps nothing twice.
  [ "$spooled" -gt 0 ] && echo "demo: $spooled bytes remain in $install/spool; the broker's next start clears them"
else
  echo "demo: $((expected - ${in_store:-0})) events not stored yet after ${wait_seconds} s (DEMO_WAIT); $spooled bytes" \
       "are in the spool $install/spool: a start of the broker sends them (\"send the spool\" below)"
fi
echo "demo: the viewer lists ${listed:-0} transactions (first page of up to 200) at $viewer"
echo "demo: flowtap log: $install/log/broxqavo.log"
echo "demo: kept in $run:"
echo "  a sample:       $install/bin/ttserver export --db $db --limit 100"
echo "  one with links: $install/bin/ttserver query --db $db --flow FLOWID"
echo "  as trees:       $install/bin/ttserver query --db $db --since TIME --json | $install/bin/flowtrail"
echo "  send the spool: $install/bin/ttserver --listen tcp:127.0.0.1:$port --db $db &
                  TRELMON_ROOT=$TRELMON_ROOT $install/bin/brokersim --messages 0 $install/examples/*.json"
echo "  view again:     $install/bin/ttserver --no-listen --db $db --http 127.0.0.1:8080
                  then open http://127.0.0.1:8080/ (read-only; Ctrl-C stops it)"
echo "  remove:         rm -rf $run"

# ---- The viewer: until Enter, left running, or stopped -------------------------------------
if [ "$keep_viewer" = 1 ]; then
  trap - EXIT
  echo "demo: done; the viewer stays at $viewer (ttserver process $server: kill $server stops it)"
  exit 0
fi
if [ -t 0 ]; then
  read -r -p "demo: the viewer is at $viewer; press Enter to stop it " _ || true
fi
stop_server
trap - EXIT
echo "demo: done (ttserver stopped)"
