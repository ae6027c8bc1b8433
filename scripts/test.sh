#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test twice:
# in a normal build and under AddressSanitizer with UndefinedBehaviorSanitizer;
# then checks an installation from a host's side, and the 64-bit ARM build
# under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" > /dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600)
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENMOOR_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DBRENMOOR_SANITIZE=ON -DBRENMOOR_BENCH=OFF

# ---- consumer check: install, then build a host via pkg-config, find_package, add_subdirectory ----
echo "== consumer check ==" && bash scripts/test-consumer.sh build
# ---- aarch64: cross build, unit suite under qemu-user ----
echo "== aarch64 build under qemu-user ==" && bash scripts/test-arm64.sh
