#!/usr/bin/env bash
# 64-bit ARM: installs Debian's cross toolchain, qemu-user and the arm64
# multiarch packages (scripts/setup-arm64.sh), cross-builds the library, Tressa/Mirrovan,
# the example hosts and the tests with cmake/aarch64-linux-gnu.cmake, and runs
# the unit suite under qemu-user. No benchmark (it measures this machine's
# emulator, not the device).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BRENMOOR_ARM64_BUILD:-$root/build-arm64}
jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS

bash "$root/scripts/setup-arm64.sh"
echo "arm64 packages ready ($((SECONDS - start)) s)"

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENMOOR_BENCH=OFF > /dev/null
cmake --build "$build" -j"$jobs"
echo "arm64 build done ($((SECONDS - start)) s)"

echo "stripped sizes (aarch64):"
for f in "$build"/bin/lib*.so*; do
  [ -L "$f" ] && continue
  aarch64-linux-gnu-strip -o "$build/stripped.tmp" "$f"
  printf '  %-26s %8d bytes\n' "$(basename "$f")" "$(stat -c %s "$build/stripped.tmp")"
done
rm -f "$build/stripped.tmp"

rc=0
(cd "$build" && ctest -j"$jobs" --output-on-failure --timeout 600) || rc=$?
# A test skipped under the emulator says why; show it.
echo "skipped under qemu, with their reasons:"
grep -h -A1 ': Skipped$' "$build/Testing/Temporary/LastTest.log" | grep -v -e '^--$' -e ': Skipped$' |
  sed 's/^/  /' || echo "  none"
[ "$rc" -eq 0 ] || { echo "arm64 stage: FAIL" >&2; exit "$rc"; }
echo "arm64 stage: pass ($((SECONDS - start)) s)"
