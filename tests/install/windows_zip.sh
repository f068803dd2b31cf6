#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# windows_zip.sh BUILD_DIR CC PORT [RUNNER...]: makes the Windows zip of BUILD_DIR, checks that
# it holds exactly what it should, and builds a mingw integrator's program against the zip's
# headers and import library alone; with a RUNNER (Wine) the program runs beside the zip's DLL.
# The licences shipped for what is linked in must be their own (libsodium's ISC, the mingw-w64
# and GCC runtimes').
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
licences="LICENSE LICENSE.gcc-runtime"
if grep -q '^VADUV_WITH_SODIUM:BOOL=ON$' "$build/CMakeCache.txt"; then licences="$licences LICENSE.libsodium"; fi
licences="$licences LICENSE.mingw-w64"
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
grep -q 'winpthreads' "$root/LICENSE.mingw-w64" || { echo "FAIL: LICENSE.mingw-w64 lacks winpthreads' terms"; exit 1; }
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$root/LICENSE.gcc-runtime" \
  || { echo "FAIL: LICENSE.gcc-runtime lacks the runtime library exception"; exit 1; }

"$cc" -Wall -Wextra -o "$root/bin/consumer.exe" "$here/consumer/consumer.c" \
  -I"$root/include" -L"$root/lib" -lvaduv
echo "consumer built against $(basename "$zip") alone"
if (($#)); then
  "$@" "$root/bin/consumer.exe" "$port"
fi
