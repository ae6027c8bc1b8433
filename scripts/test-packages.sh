#!/usr/bin/env bash
# The Debian packages as an integrator takes them (CI stage, run as root):
#  amd64: builds and lints them (scripts/package.sh), installs them with
#         dpkg -i, builds the outside consumer (tests/consumer/) against the
#         installed files only, with pkg-config and with find_package, and runs
#         it; runs the installed Mirrovan against the test credential server
#         (tests/mirrovan/cred_server.py), the URL on standard input; then
#         purges the packages and checks that none of their files is left.
#  arm64: builds and lints them with the cross toolchain, checks that every
#         package and every ELF file in it is for aarch64 and that the packages
#         hold the same files as the amd64 ones, and builds the consumer
#         against the unpacked arm64 packages and runs it under qemu-user.
#
#   bash scripts/test-packages.sh [amd64|arm64]...   (default: both)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)
packages=(libbrenmoor1 libbrenmoor-host libbrenmoor-dev mirrovan)
start=$SECONDS

tmp=$(mktemp -d /tmp/brenmoor-packages-XXXXXX)
server_pid=""
installed=0
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2> /dev/null || true
  [ "$installed" -eq 0 ] || dpkg --purge "${packages[@]}" > /dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package check: FAIL: $*" >&2; exit 1; }
# shellcheck source=scripts/consumer_checks.sh
source "$root/scripts/consumer_checks.sh"

# The packages' own files (folders that other packages share are not theirs).
debs_of() { for p in "${packages[@]}"; do ls "$1/${p}_"*.deb; done; }
files_of() {
  local deb
  for deb in $(debs_of "$1"); do
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|; s| -> .*||'
  done | sort
}

check_amd64() {
  local out=$root/build-packages/amd64
  bash "$root/scripts/package.sh" --arch amd64 --out "$out"
  local p
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2> /dev/null | grep -qv '^not-installed$'; then
      fail "$p is installed already; purge it first (dpkg --purge ${packages[*]})"
    fi
  done
  files_of "$out" > "$tmp/files"
  # shellcheck disable=SC2046
  dpkg -i $(debs_of "$out") > "$tmp/dpkg-install.log" 2>&1 ||
    { cat "$tmp/dpkg-install.log" >&2; fail "dpkg -i failed"; }
  installed=1
  echo "installed: ${packages[*]}"

  # Only the installed files: the system's pkg-config path and CMake prefix.
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror -o "$tmp/consumer-pkgconfig" "$root/tests/consumer/consumer.c" \
    $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs brenmoor brenmoor-log)
  run_consumer pkg-config "$tmp/consumer-pkgconfig"
  env -u CMAKE_PREFIX_PATH cmake -S "$root/tests/consumer" -B "$tmp/find_package" > /dev/null
  cmake --build "$tmp/find_package" > /dev/null
  run_consumer find_package "$tmp/find_package/brenmoor_consumer"
  for f in "$tmp/consumer-pkgconfig" "$tmp/find_package/brenmoor_consumer"; do
    local loaded
    loaded=$(ldd "$f" | sed -n 's/.*libBrenmoor\.so\.1 => \(.*\) (0x.*/\1/p')
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = /usr/lib/x86_64-linux-gnu/libBrenmoor.so.1.0.0 ] ||
      fail "$(basename "$f") does not load the packaged libBrenmoor.so.1"
  done

  # The packaged Mirrovan over http from the test credential server; the URL,
  # with a token in it, goes in on standard input.
  mkdir "$tmp/docs"
  printf '{"serviceHost":"h","credential":{"protocols":{"mqtt":{"username":"u","password":"p","port":1,"ssl":false}}}}' \
    > "$tmp/docs/cred.json"
  python3 "$root/tests/mirrovan/cred_server.py" "$tmp/docs" unused > "$tmp/server.out" &
  server_pid=$!
  local port="" i
  for i in $(seq 50); do
    port=$(sed -n 's/^PORT //p' "$tmp/server.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || fail "the credential server did not start"
  local line
  line=$(printf 'http://127.0.0.1:%s/cred.json?token=t0k3n\n' "$port" |
    env -u LD_LIBRARY_PATH /usr/bin/Mirrovan - mqtt) || fail "the packaged Mirrovan failed"
  [ "$line" = "mqtt,u,p,h,1,false" ] || fail "the packaged Mirrovan printed '$line'"
  kill "$server_pid"
  server_pid=""
  echo "packaged Mirrovan: fetched over http, URL on standard input: pass"

  dpkg --purge "${packages[@]}" > "$tmp/dpkg-purge.log" 2>&1 ||
    { cat "$tmp/dpkg-purge.log" >&2; fail "dpkg --purge failed"; }
  installed=0
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2> /dev/null | grep -qv '^not-installed$'; then
      fail "$p is still known to dpkg after the purge"
    fi
  done
  local left
  left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done < "$tmp/files")
  [ -z "$left" ] || fail "left after the purge: $left"
  for d in /usr/include/Brenmoor /usr/lib/x86_64-linux-gnu/cmake/Brenmoor; do
    [ ! -e "$d" ] || fail "$d left after the purge"
  done
  echo "purged: none of the $(wc -l < "$tmp/files") packaged files is left"
}

check_arm64() {
  local out=$root/build-packages/arm64
  bash "$root/scripts/package.sh" --arch arm64 --out "$out"
  local deb
  for deb in "$out"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$(basename "$deb") is not for arm64"
  done
  # Every ELF file is an AArch64 one.
  mkdir "$tmp/arm64-root"
  for deb in $(debs_of "$out"); do dpkg-deb -x "$deb" "$tmp/arm64-root"; done
  local elf=0 f
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elf=$((elf + 1))
    readelf -h "$f" | grep -q 'Machine:.*AArch64' || fail "${f#"$tmp/arm64-root"} is not an AArch64 file"
  done < <(find "$tmp/arm64-root" -type f -print0)
  [ "$elf" -eq 5 ] || fail "$elf ELF files in the arm64 packages, 5 expected"
  # The same files as on amd64, in the arm64 multiarch folder.
  if [ -d "$root/build-packages/amd64" ]; then
    diff <(files_of "$root/build-packages/amd64" | sed 's/x86_64-linux-gnu/aarch64-linux-gnu/') \
      <(files_of "$out") || fail "the arm64 packages hold other files than the amd64 ones"
  fi
  echo "arm64 packages: $(ls "$out"/*.deb | wc -l) packages, $elf ELF files, all AArch64: pass"

  # The library's consumer, built with the packaged .pc files (which find
  # their prefix from where they lie) and run under qemu-user.
  local lib=$tmp/arm64-root/usr/lib/aarch64-linux-gnu
  # shellcheck disable=SC2046
  aarch64-linux-gnu-gcc -Wall -Wextra -Werror -o "$tmp/consumer-arm64" "$root/tests/consumer/consumer.c" \
    $(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH='' pkg-config --cflags --libs brenmoor brenmoor-log) \
    -Wl,-rpath-link,"$lib"
  run_consumer arm64-qemu "$tmp/consumer-arm64" env LD_LIBRARY_PATH="$lib" qemu-aarch64
}

for arch in "${arches[@]}"; do
  case $arch in
    amd64) check_amd64 ;;
    arm64) check_arm64 ;;
    *) fail "unknown architecture '$arch'" ;;
  esac
done
echo "package check: pass ($((SECONDS - start)) s)"
