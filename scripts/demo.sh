#!/usr/bin/env bash
# Demonstration of libBrenmoor's store-and-forward through a real outage.
#
# Installs what is missing (scripts/setup.sh), builds BrenmoorAgent with the
# library and Mirrovan in build-demo/, and runs scripts/demo/scenario.sh on
# 127.0.0.1: two handlers reporting every 3 and 4 s, 30 s of normal running,
# the broker stopped for 20 s and started again, then the library's replay.
# It prints a summary and exits non-zero when a check fails. About 2 minutes
# (plus the first build). Extra arguments go to scenario.sh (e.g. --keep, or
# --restart: the store kept, the agent killed and started again during the
# outage), among them the replay's pacing, written into the agent's
# Brenmoor.ini: --group-size N, --pause S, --wait S, --jitter S, or any key
# with --ini KEY=VALUE. For a fast drain:
#   scripts/demo.sh --group-size 50 --pause 1 --wait 2
# The summary shows the pacing in force.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BRENMOOR_DEMO_BUILD:-$root/build-demo}

bash "$root/scripts/demo/build.sh" "$build"

# The run's timeline is drawn into the build folder: demo-timeline.png.
exec bash "$root/scripts/demo/scenario.sh" --bin "$build/bin" \
  --handler net:3 --handler cpu:4 --before 30 --outage 20 \
  --picture "$build/demo-timeline.png" "$@"
