#!/usr/bin/env bash
# Builds the Debian packages of the release build from debian/ with
# dpkg-buildpackage and debhelper, then runs lintian on them:
#   libbrenmoor1       libBrenmoor.so.1 (shlibs file for packages built on it)
#   libbrenmoor-dev    headers, the .so link, brenmoor.pc, brenmoor-log.pc, the CMake package
#   libbrenmoor-host   the logging and platform stand-ins libLog.so, libCorvane.so (symbols file)
#   mirrovan           Mirrovan and its credential library libtressa-1.0.0.0.so
# plus their -dbgsym packages (the debug symbols dh_strip takes out).
#
#   bash scripts/package.sh [--arch amd64|arm64] [--out DIR]
#
# The packages land in DIR (default build-packages/ARCH/). arm64 is built with
# the cross toolchain of scripts/test-arm64.sh (cmake/aarch64-linux-gnu.cmake),
# whose packages scripts/setup-arm64.sh installs. The build runs in a copy of
# the tree's files (tracked and new, not ignored), so nothing is written next
# to the checkout. Exit status 1 when the build fails or lintian reports an
# error or a warning that debian/*.lintian-overrides does not explain.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=$(dpkg --print-architecture)
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:?--arch needs amd64 or arm64}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "usage: $0 [--arch amd64|arm64] [--out DIR]" >&2; exit 2 ;;
  esac
done
case $arch in amd64 | arm64) ;; *) echo "package.sh: unknown architecture '$arch'" >&2; exit 2 ;; esac
out=$(realpath -m "${out:-$root/build-packages/$arch}")
start=$SECONDS

bash "$root/scripts/setup.sh"
host_args=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  [ "$arch" = arm64 ] || { echo "package.sh: no cross toolchain for $arch" >&2; exit 2; }
  bash "$root/scripts/setup-arm64.sh"
  host_args=(--host-arch "$arch")
fi

work=$(mktemp -d /tmp/brenmoor-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/brenmoor"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$work/brenmoor"

jobs=$(nproc 2>/dev/null || echo 2)
(cd "$work/brenmoor" &&
  DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -uc -us "${host_args[@]}" \
    > "$work/build.log" 2>&1) || { tail -n 60 "$work/build.log" >&2; echo "package.sh: build failed" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
cp "$work/build.log" "$out/build.log"
echo "built in $((SECONDS - start)) s, in $out:"
for deb in "$out"/*.deb; do
  printf '  %-44s %8d bytes (installed %5s KB)\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done

# dpkg-shlibdeps' view of the binaries, as the packages now depend.
for deb in "$out"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  printf '  %s depends on: %s\n' "$(dpkg-deb -f "$deb" Package)" "$(dpkg-deb -f "$deb" Depends)"
done

lintian_out=$out/lintian.txt
# Judged by the tags it prints: with --show-overrides lintian's exit status
# also counts the overridden ones; it fails by itself on an error.
lintian --show-overrides "$out"/*.changes > "$lintian_out" 2>&1 ||
  { cat "$lintian_out" >&2; echo "package.sh: lintian failed" >&2; exit 1; }
sed 's/^/  lintian: /' "$lintian_out"
errors=$(grep -c '^E: ' "$lintian_out" || true)
warnings=$(grep -c '^W: ' "$lintian_out" || true)
overridden=$(grep -c '^O: ' "$lintian_out" || true)
echo "lintian: $errors errors, $warnings warnings, $overridden overridden (with their reasons in debian/*.lintian-overrides)"
[ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ] || { echo "package.sh: lintian failed" >&2; exit 1; }
echo "package.sh: $arch packages built and linted ($((SECONDS - start)) s)"
