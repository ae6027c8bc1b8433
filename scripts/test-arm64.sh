#!/usr/bin/env bash
# 64-bit ARM: installs Debian's cross toolchain, qemu-user and the arm64
# multiarch packages (idempotent), cross-builds the library, Tressa/Mirrovan,
# the example hosts and the tests with cmake/aarch64-linux-gnu.cmake, and runs
# the unit suite under qemu-user. No benchmark (it measures this machine's
# emulator, not the device).
#
# Adding the arm64 architecture makes apt bring some amd64 packages (libc6,
# zlib1g, ...) to the same version as their arm64 twins; they stay within
# Debian 12's own updates, so native builds keep working.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BRENMOOR_ARM64_BUILD:-$root/build-arm64}
jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS

packages=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user libstdc++6:arm64
  libsqlite3-dev:arm64 libcjson-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  libcurl4-openssl-dev:arm64 libmosquitto-dev:arm64
)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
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
