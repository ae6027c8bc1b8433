#!/usr/bin/env bash
# Consumer check: installs the project into a temporary prefix and builds a
# small host (tests/consumer/) outside the tree three ways: with pkg-config,
# with find_package and with add_subdirectory. Each host opens a log through
# the logging stand-in (brenmoor-log.pc, Brenmoor::Log), initialises the
# library, records a capability and a report, and tears down; the store must
# then hold both, and the log the library's lines. Also checks the installed files: versioned SONAME, no
# RUNPATH that is not relative to $ORIGIN, no build-tree path in the package
# files, and that the installed Mirrovan and agent start from their places.
#
#   bash scripts/test-consumer.sh [BUILD_DIR]   (default build/, configured and
#                                                built here when needed)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRENMOOR_TESTS=OFF -DBRENMOOR_BENCH=OFF > /dev/null
fi
cmake --build "$build" -j"$jobs" > /dev/null

tmp=$(mktemp -d /tmp/brenmoor-consumer-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null

fail() { echo "consumer check: FAIL: $*" >&2; exit 1; }

echo "installed files:"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./|  |' | sort)

# The library files: SONAME with a major version, search paths only relative
# to the file's own folder.
pc=$(find "$prefix" -name brenmoor.pc)
[ -n "$pc" ] || fail "no brenmoor.pc installed"
[ -f "$(dirname "$pc")/brenmoor-log.pc" ] || fail "no brenmoor-log.pc installed"
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir brenmoor)
soname=$(readelf -d "$libdir/libBrenmoor.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libBrenmoor\.so\.[0-9]+$ ]] || fail "SONAME of libBrenmoor.so is '$soname'"
elf_files=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elf_files=$((elf_files + 1))
  for path in $(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' ' '); do
    [[ $path == '$ORIGIN'* ]] || fail "${f#"$prefix"/} searches $path"
  done
done < <(find "$prefix" -type f -print0)
[ "$elf_files" -gt 0 ] || fail "no ELF file found among the installed files"
if grep -rl -e "$build" -e "$root" "$prefix/include" "$(dirname "$pc")" "$libdir/cmake"; then
  fail "build-tree paths in the files above"
fi
echo "libBrenmoor: SONAME $soname; run-time search paths of $elf_files ELF files: \$ORIGIN-relative or none"

echo "stripped sizes ($(uname -m)):"
for f in "$libdir"/lib*.so*; do
  [ -L "$f" ] && continue
  strip -o "$tmp/stripped" "$f"
  printf '  %-26s %8d bytes\n' "$(basename "$f")" "$(stat -c %s "$tmp/stripped")"
done

# shellcheck source=scripts/consumer_checks.sh
source "$root/scripts/consumer_checks.sh"

# 1. pkg-config, with a plain compiler call.
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$tmp/consumer-pkgconfig" "$root/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs brenmoor brenmoor-log) -Wl,-rpath,"$libdir"
unset PKG_CONFIG_PATH
run_consumer pkg-config "$tmp/consumer-pkgconfig"

# 2. find_package(Brenmoor) from the installation.
cmake -S "$root/tests/consumer" -B "$tmp/find_package" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$tmp/find_package" > /dev/null
run_consumer find_package "$tmp/find_package/brenmoor_consumer"

# 3. add_subdirectory of the source tree: only the library is built.
cmake -S "$root/tests/consumer" -B "$tmp/add_subdirectory" -DBRENMOOR_SOURCE_DIR="$root" > /dev/null
cmake --build "$tmp/add_subdirectory" -j"$jobs" > /dev/null
run_consumer add_subdirectory "$tmp/add_subdirectory/brenmoor_consumer"

# The installed programs find their libraries from where they lie: Mirrovan
# its credential library, the agent libLog.so and libBrenmoor (it gets as far
# as asking Mirrovan for credentials, which a missing document refuses).
if [ -x "$prefix/bin/Mirrovan" ]; then
  printf '{"serviceHost":"h","credential":{"protocols":{"mqtt":{"username":"u","password":"p","port":1,"ssl":false}}}}' \
    > "$tmp/cred.json"
  line=$(cd "$tmp" && env -u LD_LIBRARY_PATH "$prefix/bin/Mirrovan" "file://$tmp/cred.json" mqtt) ||
    fail "installed Mirrovan did not run"
  [ "$line" = "mqtt,u,p,h,1,false" ] || fail "installed Mirrovan printed '$line'"
  echo "installed Mirrovan: runs, finds libtressa-1.0.0.0.so: pass"
fi
if [ -x "$prefix/bin/BrenmoorAgent" ]; then
  (umask 077 && printf 'file://%s/missing.json\n' "$tmp" >"$tmp/credential-url")
  set +e
  out=$(cd "$tmp" && env -u LD_LIBRARY_PATH "$prefix/bin/BrenmoorAgent" \
    --credential-url-file "$tmp/credential-url" --credential-tries 1 --handler net:1 2>&1)
  set -e
  grep -q "no broker credentials" <<< "$out" || { echo "$out" >&2; fail "installed agent did not load its libraries"; }
  echo "installed BrenmoorAgent: starts, loads libBrenmoor, runs Mirrovan: pass"
fi
echo "consumer check: pass ($((SECONDS - start)) s)"
