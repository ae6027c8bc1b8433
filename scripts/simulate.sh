#!/usr/bin/env bash
# Long soaks of the device-life simulator (tests/sim).
#
#   scripts/simulate.sh [--seed N] [--hours H] [--build DIR] [extra brenmoor_sim options]
#
# Without --seed: fresh seeds until H simulated device-hours (default 100000)
# have run, one process per processor, each kept to its own processor; each
# life lasts 24 simulated hours.
# With --seed N: that one life, H hours long (default 24). Failed checks print
# the command that replays the seed. A fault listed in tests/sim/known_faults.txt
# is reported, not failed, on the seeds listed with it ("fresh": on fresh
# seeds too). The last line reads
#   sim: S seeds, H simulated device-hours, F failures
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
seed=""
hours=""
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --seed) seed=$2; shift 2 ;;
    --hours) hours=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

if [[ ! -x $build/bin/brenmoor_sim ]]; then
  export CCACHE_BASEDIR=$root
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target brenmoor_sim -j2 >/dev/null
fi
sim=$build/bin/brenmoor_sim
known=$root/tests/sim/known_faults.txt

if [[ -n $seed ]]; then
  exec "$sim" --seed "$seed" --hours "${hours:-24}" --tolerate "$known" "${extra[@]}"
fi

# A soak: batches of fresh seeds until the hours are reached, one process per
# processor (each kept to its own), the hours shared among them.
target=${hours:-100000}
per_life=24
batch=50
jobs=$(nproc)
out_dir=$(mktemp -d "${TMPDIR:-/tmp}/brenmoor-soak.XXXXXX")
trap 'rm -rf "$out_dir"' EXIT
start=$(date +%s)
soak_part() {  # processor, hours
  local cpu=$1 share=$2 done_hours=0 out last s h f
  while awk -v d="$done_hours" -v t="$share" 'BEGIN { exit !(d < t) }'; do
    out=$("$sim" --fresh "$batch" --hours "$per_life" --tolerate "$known" --shrink-seconds 60 \
      --cpu "$cpu" "${extra[@]}" || true)
    printf '%s\n' "$out" | grep -v '^sim: [0-9]* seeds' || true
    last=$(printf '%s\n' "$out" | tail -n 1)
    read -r s h f < <(printf '%s\n' "$last" | sed -E 's/^sim: ([0-9]+) seeds, ([0-9.]+) simulated device-hours, ([0-9]+) failures$/\1 \2 \3/')
    echo "$s $h $f" >>"$out_dir/totals.$cpu"
    done_hours=$(awk -v a="$done_hours" -v b="$h" 'BEGIN { printf "%.0f", a + b }')
  done
}
share=$(awk -v t="$target" -v j="$jobs" 'BEGIN { printf "%.0f", (t + j - 1) / j }')
for ((cpu = 0; cpu < jobs; ++cpu)); do
  soak_part "$cpu" "$share" > >(sed -u "s/^/[$cpu] /") &
done
wait
elapsed=$(( $(date +%s) - start ))
read -r seeds done_hours failures < <(cat "$out_dir"/totals.* | awk '{ s += $1; h += $2; f += $3 } END { printf "%d %.0f %d\n", s, h, f }')
echo "sim: soak of ${elapsed} s on $jobs processors, $(awk -v h="$done_hours" -v s="$elapsed" 'BEGIN { printf "%.1f", h / (s > 0 ? s : 1) }') simulated device-hours per second"
echo "sim: $seeds seeds, $done_hours simulated device-hours, $failures failures"
[[ $failures -eq 0 ]]
