#!/usr/bin/env bash
# One run of BrenmoorAgent through a real broker outage, on 127.0.0.1 only:
# a private mosquitto broker (user and password), the credential document
# served over http for Mirrovan, a subscriber that records everything, the
# agent, a stop of the broker for --outage seconds, its restart on the same
# port, the library's replay, and a summary with checks (exit 1 on failure).
#
#   scenario.sh --bin DIR [--handler NAME:PERIOD]... [--before S] [--outage S]
#               [--restart] [--out DIR] [--keep] [--emulator PROGRAM]
#               [--group-size N] [--pause S] [--wait S] [--jitter S]
#               [--quiet-console] [--ini KEY=VALUE]...
#
# The replay's pacing goes into the agent's Brenmoor.ini: --group-size
# (ReplayGroupSize, reports per packet), --pause (ReplayPause, seconds after
# each packet), --wait (ReplayWait, seconds from the reconnection to the
# replay), --jitter (ReplayJitter, up to this many extra seconds);
# --quiet-console sets QuietConsole=1, --ini adds any other key of [Brenmoor].
# E.g. --group-size 50 --pause 1 --wait 2 drains the outage in a few seconds.
# The summary shows the pacing that the library logged as in force.
#
# --restart keeps the library's store across starts (KeepStore=1), kills the
# agent with SIGKILL halfway through the outage and starts it again while the
# broker is still down; the broker returns --outage/2 s after the new run's
# handlers have started. The replay must bring the reports of both runs.
#
# --bin holds BrenmoorAgent, libBrenmoor.so and Mirrovan. --out is kept (minus
# the secrets); otherwise a temporary folder is used and removed after a
# successful run unless --keep is given. --emulator (e.g. qemu-aarch64) runs
# a cross-built agent, and the Mirrovan it starts, through that program.
#
# --picture FILE.png draws the run's timeline there (scripts/demo/plots.py,
# with Debian's python3-matplotlib).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
report="$here/replay_report.py"

picture=""
bin=""
out=""
keep=0
restart=0
emulator=""
before=30
outage=20
handlers=()
ini_keys=()
while [ $# -gt 0 ]; do
  case "$1" in
    --picture) picture=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --handler) handlers+=("$2"); shift 2 ;;
    --before) before=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --restart) restart=1; shift ;;
    --emulator) emulator=$2; shift 2 ;;
    --group-size) ini_keys+=("ReplayGroupSize=$2"); shift 2 ;;
    --pause) ini_keys+=("ReplayPause=$2"); shift 2 ;;
    --wait) ini_keys+=("ReplayWait=$2"); shift 2 ;;
    --jitter) ini_keys+=("ReplayJitter=$2"); shift 2 ;;
    --quiet-console) ini_keys+=("QuietConsole=1"); shift ;;
    --ini) ini_keys+=("$2"); shift 2 ;;
    *) echo "scenario: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#handlers[@]} -gt 0 ] || handlers=(net:3 cpu:4)
for f in BrenmoorAgent libBrenmoor.so Mirrovan; do
  [ -e "$bin/$f" ] || { echo "scenario: $bin/$f is missing (build it first)" >&2; exit 2; }
done
for tool in mosquitto mosquitto_sub mosquitto_passwd python3; do
  command -v "$tool" >/dev/null || { echo "scenario: $tool is missing (run scripts/setup.sh)" >&2; exit 2; }
done

umask 077
if [ -n "$out" ]; then
  mkdir -p "$out"
  run=$(cd "$out" && pwd)
  keep=1
else
  run=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-demo.XXXXXX")
fi
# Everything here is loopback; a proxy setting must not send it elsewhere.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

start_s=$SECONDS
say() { printf '[%3ds] %s\n' $((SECONDS - start_s)) "$*"; }

prog=scenario
# shellcheck source=scripts/demo/common.sh
. "$here/common.sh"
agent_pid=""
status=1

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid "$fg_pid" 2
  stop_pid "$agent_pid" 30
  finish_run "$rc"
}
trap_cleanup

# Waits up to $2 seconds for an event (an extended regex) of the agent's
# record $3 (default: agent.jsonl).
wait_event() {
  local event=$1 limit=$2 record=${3:-$run/agent.jsonl} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -Eq "\"event\":\"($event)\"" "$record" 2>/dev/null && return 0
    kill -0 "$agent_pid" 2>/dev/null || { echo "scenario: the agent exited" >&2; return 1; }
    sleep 0.1
  done
  echo "scenario: no \"$event\" event within $limit s" >&2
  return 1
}

start_services
mkdir -p "$run/agent"

# --- the agent ------------------------------------------------------------
agent_args=(--credential-url-file "$url_file" --workdir "$run/agent/" --device-id "demo-$$")
for h in "${handlers[@]}"; do agent_args+=(--handler "$h"); done
records=(--record "$run/agent.jsonl")
if [ "$restart" -eq 1 ]; then
  ini_keys+=("KeepStore=1")
  records+=(--record "$run/agent2.jsonl")
fi
if [ ${#ini_keys[@]} -gt 0 ]; then
  printf '[Brenmoor]\n' >"$run/agent/Brenmoor.ini"
  printf '%s\n' "${ini_keys[@]}" >>"$run/agent/Brenmoor.ini"
  say "Brenmoor.ini: ${ini_keys[*]}"
fi
summary_args=()
if [ ${#ini_keys[@]} -gt 0 ]; then summary_args=(--ini "$run/agent/Brenmoor.ini"); fi
# What the summary reads: the pacing the library logged at its start.
records+=(--agent-log "$run/agent/agent.log")
agent_cmd=("$bin/BrenmoorAgent")
if [ -n "$emulator" ]; then
  # The agent starts Mirrovan itself; a script starts it through the emulator.
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$emulator" "$bin/Mirrovan" >"$run/mirrovan-emulated"
  chmod 700 "$run/mirrovan-emulated"
  agent_cmd=("$emulator" "$bin/BrenmoorAgent")
  agent_args+=(--mirrovan "$run/mirrovan-emulated")
fi
"${agent_cmd[@]}" "${agent_args[@]}" --record "$run/agent.jsonl" \
  >"$run/agent.out" 2>"$run/agent.err" &
agent_pid=$!
say "agent started with handlers ${handlers[*]} (the library takes ~5 s to start)"
wait_event connected 60
say "agent connected; running for $before s"
interruptible sleep "$before"

# --- the outage -----------------------------------------------------------
say "stopping the broker for $outage s"
stop_pid "$broker_pid"
broker_pid=""
wait_event lost 15
if [ "$restart" -eq 1 ]; then
  interruptible sleep $((outage / 2))
  kill -KILL "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  say "agent killed (SIGKILL); starting it again with its kept store, the broker still down"
  "${agent_cmd[@]}" "${agent_args[@]}" --record "$run/agent2.jsonl" --id-prefix r2- \
    >"$run/agent2.out" 2>"$run/agent2.err" &
  agent_pid=$!
  wait_event handlers_started 60 "$run/agent2.jsonl"
  say "the new run's handlers report while the broker is down"
  interruptible sleep $((outage - outage / 2))
  last_record=$run/agent2.jsonl
  back_event="reconnected|connected"  # the new run's first connection is its return
else
  interruptible sleep "$outage"
  last_record=$run/agent.jsonl
  back_event=reconnected
fi
start_broker || { echo "scenario: the broker did not restart on port $port" >&2; exit 1; }
say "broker back on port $port"
wait_event "$back_event" 30 "$last_record"
say "agent reconnected; the library replays as $(python3 "$report" pacing "${records[@]}" --sub-log "$run/sub.log")"
interruptible python3 "$report" wait "${records[@]}" --sub-log "$run/sub.log" --timeout 180 ||
  echo "scenario: the replay did not end in time" >&2
say "replay over; stopping the agent"

agent_rc=0
kill -TERM "$agent_pid"
for ((i = 0; i < 300; i++)); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$agent_pid" 2>/dev/null; then
  echo "scenario: the agent did not stop within 30 s" >&2
  kill -KILL "$agent_pid"
fi
wait "$agent_pid" || agent_rc=$?
agent_pid=""
sleep 0.5  # the subscriber's last lines
echo
status=0
python3 "$report" summary "${records[@]}" "${summary_args[@]}" --sub-log "$run/sub.log" || status=1
if [ -n "$picture" ]; then
  # Debian's python3-matplotlib belongs to Debian's python.
  plot_python=/usr/bin/python3
  [ -x "$plot_python" ] || plot_python=python3
  if "$plot_python" "$here/plots.py" timeline "${records[@]}" --sub-log "$run/sub.log" \
      --output "$picture"; then
    echo "timeline picture: $picture"
  else
    echo "timeline picture: not drawn (python3-matplotlib missing? run scripts/setup.sh)"
  fi
fi
if [ "$agent_rc" -ne 0 ]; then
  echo "FAIL the agent exited with status $agent_rc (see ${last_record%.jsonl}.err)"
  status=1
fi
exit "$status"
