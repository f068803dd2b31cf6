#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# windows_zip.sh BUILD_DIR CC PORT [RUNNER...]: makes the Windows zip of BUILD_DIR, checks that
# it holds exactly what it should, and builds a mingw integrator's program against the zip's
# headers and import library alone; with a RUNNER (Wine) the program runs beside the zip's DLL.
# The licence shipped for libsodium must be its own (ISC).
set -euo pipefail
build=$1 cc=$2 port=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
zip=$(ls "$work"/out/vaduv-*.zip)
(cd "$work" && cmake -E tar xf "$zip")
root=$(ls -d "$work"/vaduv-*/)

# libsodium's licence goes with it when it is linked in.
licences="LICENSE"
if grep -q '^VADUV_WITH_SODIUM:BOOL=ON$' "$build/CMakeCache.txt"; then licences="LICENSE LICENSE.libsodium"; fi
expected="$licences README-windows.md bin/vaduv.dll bin/vaduv.exe include/vaduv/defines.h include/vaduv/version.h lib/libvaduv.dll.a lib/vaduv.def"
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "FAIL: $(basename "$zip") holds: $actual"
  echo "      expected:  $expected"
  exit 1
fi

if [ -f "$root/LICENSE.libsodium" ] && ! grep -q 'ISC License' "$root/LICENSE.libsodium"; then
  echo "FAIL: LICENSE.libsodium is not libsodium's ISC licence"
  exit 1
fi

"$cc" -Wall -Wextra -o "$root/bin/consumer.exe" "$here/consumer/consumer.c" \
  -I"$root/include" -L"$root/lib" -lvaduv
echo "consumer built against $(basename "$zip") alone"
if (($#)); then
  "$@" "$root/bin/consumer.exe" "$port"
fi
