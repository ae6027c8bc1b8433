#!/usr/bin/env bash
# Builds BrenmoorAgent with libBrenmoor and Mirrovan for the demo and the
# fleet run, in the folder given (Release, no tests), after installing what
# is missing (scripts/setup.sh). The programs land in <folder>/bin.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$1

bash "$root/scripts/setup.sh"
mkdir -p "$build"
echo "building BrenmoorAgent, libBrenmoor and Mirrovan in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBRENMOOR_TESTS=OFF -DBRENMOOR_BENCH=OFF -DBRENMOOR_SANITIZE=OFF >"$build/demo-configure.log" 2>&1 ||
  { cat "$build/demo-configure.log" >&2; exit 1; }
cmake --build "$build" --target BrenmoorAgent -j2 >"$build/demo-build.log" 2>&1 ||
  { tail -n 40 "$build/demo-build.log" >&2; exit 1; }
