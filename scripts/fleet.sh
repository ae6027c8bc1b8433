#!/usr/bin/env bash
# A fleet through one broker outage, on 127.0.0.1 only: one private mosquitto
# broker, N BrenmoorAgent processes (each its own work directory, two
# handlers reporting once a second), one subscriber recording everything.
# The broker stops for --outage seconds for everybody and comes back; then
# every device replays. Every device's replay is checked as the demo checks
# one (scripts/demo/replay_report.py), and the broker's load is measured from
# the subscriber's side: messages per second over time and their peak during
# the replays, with each agent's CPU time and peak memory.
#
#   fleet.sh N [--jitter J] [--outage S] [--before S]
#              [--group-size G] [--pause S] [--wait S]
#              [--bin DIR] [--results DIR] [--out DIR] [--keep]
#
# --jitter, --group-size, --pause and --wait go into every agent's
# Brenmoor.ini as ReplayJitter, ReplayGroupSize, ReplayPause and ReplayWait
# (a library without these settings ignores them). --before is how long the
# fleet runs before the outage (10 s); --outage defaults to 20 s.
# Without --bin it installs what is missing and builds the agent in
# build-demo/ (as scripts/demo.sh does). --results (default: the build
# folder's fleet/) receives fleet-N<N>-jitter<J>.json, the messages per
# second of the run, and fleet-N<N>.png, its picture (beside the run with the
# other jitter setting when that was run too); a pacing option adds itself to
# both names (e.g. fleet-N200-g25-p1-jitter0.json). --out keeps the run's files
# there; otherwise a temporary folder is removed after a successful run
# unless --keep is given.
#
# The last line reads "fleet: N devices, M missing, D duplicates, peak P msg/s";
# it exits 1 when a device's replay fails a check.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
report="$here/demo/fleet_report.py"
plots="$here/demo/plots.py"
# Debian's python3-matplotlib belongs to Debian's python, whatever python3 comes first.
plot_python=/usr/bin/python3
[ -x "$plot_python" ] || plot_python=python3

usage() { sed -n '12,14p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2; }
[ $# -gt 0 ] || usage
count=$1; shift
[[ "$count" =~ ^[1-9][0-9]*$ ]] || usage
jitter="" outage=20 before=10 group_size="" pause="" wait_s="" bin="" results="" out="" keep=0
number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "fleet: $1 needs a whole number of seconds" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --jitter) number "$1" "${2-}"; jitter=$2; shift 2 ;;
    --outage) number "$1" "${2-}"; outage=$2; shift 2 ;;
    --before) number "$1" "${2-}"; before=$2; shift 2 ;;
    --group-size) number "$1" "${2-}"; group_size=$2; shift 2 ;;
    --pause) number "$1" "${2-}"; pause=$2; shift 2 ;;
    --wait) number "$1" "${2-}"; wait_s=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "fleet: unknown argument $1" >&2; usage ;;
  esac
done

if [ -z "$bin" ]; then
  build=${BRENMOOR_DEMO_BUILD:-$root/build-demo}
  bash "$root/scripts/demo/build.sh" "$build"
  bin=$build/bin
fi
bin=$(cd "$bin" && pwd)
results=${results:-$(dirname "$bin")/fleet}
for f in BrenmoorAgent libBrenmoor.so Mirrovan; do
  [ -e "$bin/$f" ] || { echo "fleet: $bin/$f is missing (build it first)" >&2; exit 2; }
done
for tool in mosquitto mosquitto_sub mosquitto_passwd python3; do
  command -v "$tool" >/dev/null || { echo "fleet: $tool is missing (run scripts/setup.sh)" >&2; exit 2; }
done

# The broker holds a socket per device; each agent runs about six threads.
need_files=$((count + 64))
if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$need_files" ]; then
  ulimit -Sn "$need_files" 2>/dev/null ||
    { echo "fleet: $count devices need ulimit -n >= $need_files (hard limit $(ulimit -Hn))" >&2; exit 2; }
fi
need_procs=$((count * 8 + 256))
if [ "$(ulimit -Su)" != unlimited ] && [ "$(ulimit -Su)" -lt "$need_procs" ]; then
  ulimit -Su "$need_procs" 2>/dev/null ||
    { echo "fleet: $count devices need ulimit -u >= $need_procs (hard limit $(ulimit -Hu))" >&2; exit 2; }
fi

umask 077
if [ -n "$out" ]; then
  mkdir -p "$out"
  run=$(cd "$out" && pwd)
  keep=1
  rm -rf "$run/devices" "$run/sub.log" "$run/usage.json"
else
  run=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-fleet.XXXXXX")
fi
mkdir -p "$results"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

start_s=$SECONDS
say() { printf '[%3ds] %s\n' $((SECONDS - start_s)) "$*"; }
now() { date +%s.%N; }

prog=fleet
# shellcheck source=scripts/demo/common.sh
. "$here/demo/common.sh"
agent_pids=()
status=1

# TERM to every agent at once, then up to $1 seconds for all of them.
stop_agents() {
  local limit=$1 pid i alive
  [ ${#agent_pids[@]} -gt 0 ] || return 0
  kill -TERM "${agent_pids[@]}" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    alive=0
    for pid in "${agent_pids[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then alive=1; break; fi
    done
    [ "$alive" -eq 1 ] || break
    sleep 0.1
  done
  kill -KILL "${agent_pids[@]}" 2>/dev/null || true
}

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid "$fg_pid" 2
  stop_agents 30
  for pid in "${agent_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  finish_run "$rc"
}
trap_cleanup

started=$(now)
start_services

# --- the fleet ------------------------------------------------------------
ini="[Brenmoor]"$'\n'"QuietConsole=1"$'\n'
[ -z "$jitter" ] || ini+="ReplayJitter=$jitter"$'\n'
[ -z "$group_size" ] || ini+="ReplayGroupSize=$group_size"$'\n'
[ -z "$pause" ] || ini+="ReplayPause=$pause"$'\n'
[ -z "$wait_s" ] || ini+="ReplayWait=$wait_s"$'\n'
# No subshell or external command per agent: the agents' own start (Mirrovan,
# the library) is what takes the time, about 30 s for 200 on 2 cores. The
# agents run at a lower priority than the broker and the recording
# subscriber, which stand for the server's side (a machine of its own): on
# one loaded machine the count then measures the devices, not a starved
# subscriber.
ids=()
for ((n = 1; n <= count; n++)); do printf -v id 'dev-%04d' "$n"; ids+=("$id"); done
dirs=("${ids[@]/#/$run/devices/}")
mkdir -p "${dirs[@]/%//work}"
for id in "${ids[@]}"; do
  dir=$run/devices/$id
  printf '%s' "$ini" >"$dir/work/Brenmoor.ini"
  nice -n 10 "$bin/BrenmoorAgent" --credential-url-file "$url_file" --workdir "$dir/work/" --device-id "$id" \
    --handler net:1 --handler cpu:1 --record "$dir/record.jsonl" >"$dir/out" 2>"$dir/err" &
  agent_pids+=($!)
  echo $! >"$dir/pid"
done
say "$count agents started, two handlers each, a report per second each (the library takes ~5 s to start)"
# An agent whose first try met no broker (a loaded machine) reports a loss
# and then its return: "reconnected" stands for its first connection.
python3 "$report" wait-event "$run" "connected|reconnected" --timeout $((60 + count / 5))
say "every agent connected; running for $before s"
interruptible sleep "$before"

# --- the outage -----------------------------------------------------------
say "stopping the broker for $outage s"
stopped=$(now)
stop_pid "$broker_pid"
broker_pid=""
python3 "$report" wait-event "$run" lost --since "$stopped" --timeout 30
interruptible sleep "$outage"
start_broker || { echo "fleet: the broker did not restart on port $port" >&2; exit 1; }
back=$(now)
echo "$broker_pid" >"$run/broker.pid"
say "broker back on port $port"
python3 "$report" wait-event "$run" reconnected --since "$stopped" --timeout 60
say "every agent reconnected; each replays after ${wait_s:-10} s${jitter:+ (+0..$jitter s)}, one group per ${pause:-5} s"

cat >"$run/fleet.json" <<EOF
{"devices": $count, "handlers": 2, "jitter": ${jitter:-0}, "started": $started,
 "broker_stopped": $stopped, "broker_back": $back,
 "pacing": {"group_size": ${group_size:-null}, "pause": ${pause:-null}, "wait": ${wait_s:-null}}}
EOF
quiet=$(python3 -c "print(${pause:-5} + 4)")
interruptible python3 "$report" wait-replay "$run" --quiet "$quiet" --timeout 900 ||
  echo "fleet: the replay did not end in time" >&2
say "replay over; stopping the agents"

python3 "$report" usage "$run"
stop_agents 30
agent_failures=0
for pid in "${agent_pids[@]}"; do wait "$pid" 2>/dev/null || agent_failures=$((agent_failures + 1)); done
agent_pids=()
sleep 0.5  # the subscriber's last lines
echo
status=0
# Runs of other pacings keep their own files; jitter pairs runs of one pacing.
tag=N$count${group_size:+-g$group_size}${pause:+-p$pause}${wait_s:+-w$wait_s}
rates="$results/fleet-$tag-jitter${jitter:-0}.json"
if [ "$agent_failures" -ne 0 ]; then
  echo "FAIL $agent_failures agent(s) did not exit cleanly (see $run/devices/*/err)"
  status=1
fi
# Its last line is the fleet's one-line result: nothing is printed after it.
summary_rc=0
python3 "$report" summary "$run" --rates "$rates" >"$run/summary.txt" || summary_rc=$?
[ "$summary_rc" -eq 0 ] || status=1
head -n -1 "$run/summary.txt"

# The picture: this run, beside the run with the other jitter setting if any.
picture="$results/fleet-$tag.png"
if [ -n "$jitter" ] && [ "$jitter" != 0 ]; then
  other="$results/fleet-$tag-jitter0.json"
  [ -e "$other" ] || other=""
  set -- ${other:+"$other"} "$rates"
else
  # The latest run with jitter, if any.
  other=$(find "$results" -maxdepth 1 -name "fleet-$tag-jitter*.json" ! -name '*-jitter0.json' \
    -printf '%T@ %p\n' | sort -rn | cut -d' ' -f2- | sed -n 1p) || other=""
  set -- "$rates" ${other:+"$other"}
fi
if "$plot_python" "$plots" fleet "$@" --output "$picture"; then
  echo "  picture                   : $picture"
else
  echo "  picture                   : not drawn (python3-matplotlib missing? run scripts/setup.sh)"
fi
tail -n 1 "$run/summary.txt"
exit "$status"
