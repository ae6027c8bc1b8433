#!/usr/bin/env bash
# Installs Debian's cross toolchain for 64-bit ARM, qemu-user and the arm64
# multiarch packages the cross builds need (scripts/test-arm64.sh and
# scripts/package.sh --arch arm64). Idempotent; run as root on Debian 12.
#
# Adding the arm64 architecture makes apt bring some amd64 packages (libc6,
# zlib1g, ...) to the same version as their arm64 twins; they stay within
# Debian 12's own updates, so native builds keep working.
set -euo pipefail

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
