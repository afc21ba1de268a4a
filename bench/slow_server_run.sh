#!/usr/bin/env bash
# One run of the broker against a slow tracking server, and what became of its events.
#
# Starts ttserver on a free loopback port (a temporary store, or --store), lets it run
# only RUN ms in every PERIOD ms (SIGSTOP/SIGCONT) while brokersim with the plug-in
# runs the scenario, optionally with other work beside it (--beside, e.g. a build),
# then lets the server run freely and drains the spools with further starts of the
# broker (no messages) until nothing is left in them. Then it counts, each where it
# lives:
#   handed    events handed over to the plug-in (its summary line, every start)
#   dropped   events the plug-in dropped (its summary line, every start)
#   spooled   events the run left in the plug-in's spool, and in the tracking library's
#   stored    events the store holds from this run (its rows before and after)
#   distinct  stored events that differ in more than their store id (exported since
#             the run began); stored - distinct are events stored twice
#
# usage: bench/slow_server_run.sh [--build DIR] [--threads N] [--messages N]
#          [--run-ms MS] [--period-ms MS] [--store DIR] [--beside COMMAND]
#          [--setting KEY=VALUE]... [--keep] [SCENARIO]
#   --build DIR     the build tree with the programs (default build/plain)
#   --threads N, --messages N   brokersim's (default 4 and 20000)
#   --run-ms MS, --period-ms MS the server runs RUN ms in every PERIOD ms during the
#                   run (default 100 in 500); --run-ms equal to --period-ms never stops it
#   --store DIR     a store to add to (e.g. one made by store_prefill); kept afterwards.
#                   Its transactions must end before the run begins: the check for
#                   events stored twice reads what the store holds since then
#   --beside CMD    a shell command run beside the broker (its own process group,
#                   started 5 s before the broker, stopped when the broker ends)
#   --setting K=V   a line of the plug-in's settings (e.g. eventwriter.queuelimit=1000)
#                   added to the defaults; the server's address is always set
#   --keep          keep the work directory (installation, logs, temporary store)
#   SCENARIO        default peers/brokersim/examples/orders.json
# The last line is the run's counts; exit 0 only when nothing was dropped, lost or
# stored twice.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/plain"
threads=4 messages=20000 run_ms=100 period_ms=500 store="" beside="" keep=0 settings=""
scenario="$here/peers/brokersim/examples/orders.json"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --run-ms) run_ms=$2; shift 2 ;;
    --period-ms) period_ms=$2; shift 2 ;;
    --store) store=$2; shift 2 ;;
    --beside) beside=$2; shift 2 ;;
    --setting) settings+="$2"$'\n'; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "slow_server_run: unknown option $1" >&2; exit 2 ;;
    *) scenario=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift ;;
  esac
done
if ! [ "$run_ms" -ge 1 ] 2>/dev/null || ! [ "$period_ms" -ge "$run_ms" ] 2>/dev/null; then
  echo "slow_server_run: --run-ms takes 1 or more, --period-ms at least --run-ms" >&2; exit 2
fi
for p in ttserver brokersim regtool; do
  [ -x "$build/bin/$p" ] || { echo "slow_server_run: $build/bin/$p is missing; build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/slow-server-run-XXXXXX)
say() { echo "slow_server_run: $*"; }
server="" flapper="" beside_pid=""
cleanup() {
  [ -n "$flapper" ] && kill "$flapper" 2>/dev/null || true
  [ -n "$beside_pid" ] && kill -TERM -- "-$beside_pid" 2>/dev/null || true
  if [ -n "$server" ]; then kill -CONT "$server" 2>/dev/null || true; kill -TERM "$server" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- An installation over the build tree, found through the registry ---------------------
export TRELMON_ROOT="$work/root"
install="$work/install"
mkdir -p "$TRELMON_ROOT" "$install/lib/1" "$install/config" "$install/log"
for l in flowtap mtcompat evsink corbel trelplat; do ln -s "$build/lib/lib$l.so" "$install/lib/"; done
ln -s "$build/lib/libQAVOCommonShared.so" "$install/lib/1/"
echo "SharedBuildNumber=1" >"$install/config/qavozkexits.cfg"
cp "$here/evsink/evsink.cfg" "$install/config/"
"$build/bin/regtool" set 'SOFTWARE\Orvik\Halden\Quorel\Sarnet Message Broker' InstallDir \
  --string "$install" >/dev/null

# ---- The store and its server --------------------------------------------------------------
db=${store:-$work/store/events.db}
mkdir -p "$(dirname "$db")"
event_rows() {  # event rows in every block of the store (read while no server runs)
  local n=0 b
  for b in "$db"/*.block; do
    [ -e "$b" ] || continue
    n=$((n + $(sqlite3 -readonly "$b" 'SELECT count(*) FROM events')))
  done
  echo "$n"
}
rows_before=$( [ -d "$db" ] && event_rows || echo 0 )
start_server() {
  : >"$work/ttserver.log"
  nice -n 10 "$build/bin/ttserver" --listen tcp:127.0.0.1:0 --db "$db" >>"$work/ttserver.log" 2>&1 &
  server=$!
  port=""
  for _ in $(seq 1 1500); do
    port=$(sed -n 's/^ttserver listening on tcp:[^:]*:\([0-9]*\),.*/\1/p' "$work/ttserver.log")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.02
  done
  [ -n "$port" ] || { cat "$work/ttserver.log" >&2; say "ttserver did not start"; exit 1; }
}
start_server
cat >"$install/config/broxqavo.cfg" <<CFG
ttas.address=tcp:127.0.0.1:$port
eventwriter.mt=1
qavo.zk.InstallDir=$install
$settings
CFG
[ -z "$settings" ] || say "plug-in settings beside the defaults: $(echo $settings)"
say "store $db ($rows_before events), ttserver on tcp:127.0.0.1:$port, work $work"

# ---- The run: the server flapping, other work beside -----------------------------------------
if [ -n "$beside" ]; then
  setsid bash -c "$beside" >"$work/beside.log" 2>&1 &
  beside_pid=$!
  say "beside (process group $beside_pid): $beside"
  sleep 5
fi
if [ "$run_ms" -lt "$period_ms" ]; then
  run_s=$(awk -v ms="$run_ms" 'BEGIN { printf "%.3f", ms / 1000 }')
  stop_s=$(awk -v ms="$((period_ms - run_ms))" 'BEGIN { printf "%.3f", ms / 1000 }')
  ( while kill -0 "$server" 2>/dev/null; do
      sleep "$run_s"; kill -STOP "$server" 2>/dev/null
      sleep "$stop_s"; kill -CONT "$server" 2>/dev/null
    done ) &
  flapper=$!
fi
say "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
say "brokersim --threads $threads --messages $messages $(basename "$scenario"), the server running $run_ms ms in every $period_ms ms"
brokersim() {  # one start of the broker; its output to $1
  nice -n 10 "$build/bin/brokersim" --threads "$2" --messages "$3" "$scenario" >"$1" 2>&1
}
started=$(date +%s)
status=0
brokersim "$work/run.out" "$threads" "$messages" || status=$?
say "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$flapper" ]; then kill "$flapper"; wait "$flapper" 2>/dev/null || true; flapper=""; fi
kill -CONT "$server"
if [ -n "$beside_pid" ]; then
  if kill -0 "$beside_pid" 2>/dev/null; then
    say "beside still running at the run's end (stopped now); its last line: $(tail -n 1 "$work/beside.log" | tr -d '\r' | cut -c1-100)"
  else
    say "beside ENDED BEFORE THE RUN DID; its last line: $(tail -n 1 "$work/beside.log" | cut -c1-100)"
  fi
  kill -TERM -- "-$beside_pid" 2>/dev/null || true
  wait "$beside_pid" 2>/dev/null || true
  beside_pid=""
fi
sed 's/^/  /' "$work/run.out"
[ "$status" -eq 0 ] || { say "brokersim failed ($status)"; exit 1; }

# ---- Drain the spools with further starts ------------------------------------------------------
spooled_files() { find "$install/spool" -type f ! -name '.*' 2>/dev/null | wc -l; }
starts=0
drain_began=$(date +%s.%N)
while [ "$(spooled_files)" -gt 0 ]; do
  starts=$((starts + 1))
  [ "$starts" -le 100 ] || { say "the spools did not drain in 100 starts"; exit 1; }
  brokersim "$work/drain-$starts.out" 1 0 || { cat "$work/drain-$starts.out"; say "drain start failed"; exit 1; }
done
drain_seconds=$(awk -v a="$drain_began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
say "spools drained by $starts further starts in $drain_seconds s"
kill -TERM "$server"; wait "$server" 2>/dev/null || true; server=""

# ---- Counts -----------------------------------------------------------------------------------
summary_field() {  # the sum of one count over the plug-in's summary lines in the files
  sed -n 's/^brokersim: flowtap: Events: //p' "${@:2}" | sed -n "s/.*\\b\\([0-9][0-9]*\\) $1.*/\\1/p" |
    awk '{ n += $1 } END { print n + 0 }'
}
drains=()
for ((i = 1; i <= starts; i++)); do drains+=("$work/drain-$i.out"); done
summaries=$(grep -c '^brokersim: flowtap: Events: ' "$work/run.out" "${drains[@]}" | awk -F: '{ n += $NF } END { print n }')
[ "$summaries" -eq $((starts + 1)) ] || { say "a start logged no summary ($summaries of $((starts + 1)))"; exit 1; }
handed_run=$(summary_field 'handed over' "$work/run.out")
dropped_run=$(summary_field dropped "$work/run.out")
kept_run=$(summary_field 'kept in the spool' "$work/run.out")
evsink_kept=$(sed -n 's/^brokersim: tracking library: .* \([0-9]*\) kept in its spool.*/\1/p' "$work/run.out")
handed=$(summary_field 'handed over' "$work/run.out" "${drains[@]}")
dropped=$(summary_field dropped "$work/run.out" "${drains[@]}")
resent=$(summary_field 'events of earlier runs sent' "${drains[@]}")
rows_after=$(event_rows)
stored=$((rows_after - rows_before))
nice -n 10 "$build/bin/ttserver" export --db "$db" --since "$((started - 1))" >"$work/export.jsonl"
exported=$(wc -l <"$work/export.jsonl")
# Every field but the store's id: an event stored twice has the same line twice.
distinct=$(sed 's/^{"id":[0-9]*,//' "$work/export.jsonl" | LC_ALL=C sort -u -S 256M -T "$work" | wc -l)
rm -f "$work/export.jsonl"
check=$(nice -n 10 "$build/bin/ttserver" check --db "$db" 2>&1 | tail -n 1) || true
say "$check"
errors=$(grep -c ' ERROR ' "$install/log/broxqavo.log" || true)
say "ERROR lines in the plug-in's log: $errors$( [ "$errors" -eq 0 ] || echo ", the first: $(grep -m1 ' ERROR ' "$install/log/broxqavo.log" | cut -c1-160)")"
say "the run: handed over $handed_run, dropped $dropped_run, kept in the plug-in's spool $kept_run," \
    "in the tracking library's ${evsink_kept:-?}"
say "with the $starts drain starts: handed over $handed, dropped $dropped; stored $stored" \
    "(rows $rows_before -> $rows_after), exported since the run began $exported, distinct $distinct"
twice=$((exported - distinct))
missing=$((handed - dropped - distinct))
[ "$starts" -eq 0 ] ||
  say "the drain starts sent $resent events from the spool in $drain_seconds s" \
      "($(awk -v n="$resent" -v s="$drain_seconds" 'BEGIN { printf "%.0f", n / s }') events/s, start and stop included)"
say "RESULT handed=$handed dropped=$dropped spooled=$kept_run stored=$stored duplicates=$twice missing=$missing"
[ "$dropped" -eq 0 ] && [ "$twice" -eq 0 ] && [ "$missing" -eq 0 ] && [ "$stored" -eq "$distinct" ]
