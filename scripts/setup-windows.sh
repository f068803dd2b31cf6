#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the Windows cross builds and their tests need (Debian 12, as root or with
# sudo): the mingw-w64 compilers, Wine to run the tests (64-bit, and 32-bit from Debian's i386
# architecture, added to dpkg here, so that the 32-bit DLL is called by 32-bit programs),
# GoogleTest's sources to build it for Windows, groff to render the manual pages for the zip,
# and libsodium for Windows, built once from Debian's source package (scripts/sodium-windows.sh,
# with the tools that needs). Quick when nothing changed: apt is asked only for packages that
# are missing, and libsodium is kept in /var/cache/vaduv-sodium.
# VADUV_WINE32=0 leaves 32-bit Wine out (the 32-bit stage of ./run-tests then runs nothing).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
          binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine64 googletest libcli11-dev
          nlohmann-json3-dev dpkg-dev autoconf automake libtool make groff-base pkg-config)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ "${VADUV_WINE32:-1}" != 0 ]; then
  packages+=(wine32:i386)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture to dpkg (for 32-bit Wine)"
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"${sudo_cmd[@]}" scripts/sodium-windows.sh
