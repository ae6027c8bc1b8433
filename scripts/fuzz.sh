#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan) in build-fuzz/ and runs
# each for the given number of seconds (default 60), starting from the seed
# corpora in tests/fuzz/corpus/. New inputs go to build-fuzz/corpus/, so the
# repository stays as it is. Exits non-zero on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${BRENMOOR_FUZZ_BUILD:-build-fuzz}

bash scripts/setup.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRENMOOR_FUZZ=ON -DBRENMOOR_TESTS=OFF -DBRENMOOR_BENCH=OFF > /dev/null
cmake --build "$build" -j2 --target ini_fuzz message_fuzz cred_fuzz > /dev/null

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in ini message cred; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzzing ${target}_fuzz for ${seconds} s =="
  # Standard output carries the library's console traces: closed (-close_fd_mask=1).
  "$build/bin/${target}_fuzz" -max_total_time="$seconds" -close_fd_mask=1 -print_final_stats=1 \
    "$corpus" "tests/fuzz/corpus/$target" > "$build/${target}_fuzz.log" 2>&1 ||
    { tail -n 60 "$build/${target}_fuzz.log" >&2; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::new_units_added' "$build/${target}_fuzz.log"
done
