#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows zips from Debian (mingw-w64): build-win64/package/vaduv-VERSION-win64.zip
# and build-win32/package/vaduv-VERSION-win32.zip, each with vaduv.dll, libvaduv.dll.a,
# vaduv.def, the headers, vaduv.exe and the licence. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh
for arch in win64 win32; do
  case $arch in
    win64) toolchain=cmake/toolchains/mingw-x86_64.cmake ;;
    win32) toolchain=cmake/toolchains/mingw-i686.cmake ;;
  esac
  scripts/build.sh "build-$arch" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  (cd "build-$arch" && cpack)
done
ls -l build-win64/package/*.zip build-win32/package/*.zip
