#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test three
# times: in a normal build, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; runs each fuzz target
# for about 60 s (scripts/fuzz.sh); checks an installation from a host's side;
# runs the 64-bit ARM build under qemu-user; and builds, lints and uses the
# Debian packages. Prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
stage_times=()

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" > /dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600)
}

stage() {
  local name=$1; shift
  echo "== $name =="
  local start=$SECONDS
  "$@"
  stage_times+=("$name: $((SECONDS - start)) s")
}

asan_suite() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DBRENMOOR_SANITIZE=ON -DBRENMOOR_BENCH=OFF
}

tsan_suite() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENMOOR_TSAN=ON -DBRENMOOR_BENCH=OFF
}

stage "normal build" run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENMOOR_BENCH=ON
stage "AddressSanitizer + UndefinedBehaviorSanitizer build" asan_suite
stage "ThreadSanitizer build" tsan_suite
stage "fuzz targets, 60 s each" bash scripts/fuzz.sh 60
# Install, then build a host via pkg-config, find_package and add_subdirectory.
stage "consumer check" bash scripts/test-consumer.sh build
# Cross build for aarch64 and the unit suite under qemu-user.
stage "aarch64 build under qemu-user" bash scripts/test-arm64.sh
# Debian packages: amd64 built, linted, installed, used and purged; arm64
# built, linted and checked (scripts/test-packages.sh).
stage "Debian packages" bash scripts/test-packages.sh amd64 arm64

echo "== stage times =="
printf '%s\n' "${stage_times[@]}"
