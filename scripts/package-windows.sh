#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows zips from Debian (mingw-w64): build-win64/package/vaduv-VERSION-win64.zip
# and build-win32/package/vaduv-VERSION-win32.zip, each with vaduv.dll, libvaduv.dll.a,
# vaduv.def, the headers, the CMake package and pkg-config file, vaduv.exe, the manual pages as
# text, the licences and README-windows.md. Builds only what the
# zips hold (the library and the command-line peer, sealing included), not the tests. Installs
# what is missing first (libsodium for Windows: once per machine, a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh
for arch in win64 win32; do
  case $arch in
    win64) toolchain=cmake/toolchains/mingw-x86_64.cmake ;;
    win32) toolchain=cmake/toolchains/mingw-i686.cmake ;;
  esac
  # Sealing asked for by name: a tree configured before it was the default keeps its old choice.
  scripts/build.sh "build-$arch" --target vaduv --target vaduv_cli --target vaduv_manuals \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVADUV_WITH_SODIUM=ON
  (cd "build-$arch" && cpack)
done
ls -l build-win64/package/*.zip build-win32/package/*.zip
