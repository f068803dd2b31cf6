#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# windows_zip.sh BUILD_DIR CC PORT [RUNNER...]: makes the Windows zip of BUILD_DIR, checks that
# it holds exactly what it should, and builds a mingw integrator's program against the zip
# alone (by hand, with its pkg-config file, with its CMake package) and README-windows.md's
# binding by name, each with -Wall -Wextra -Werror; with a RUNNER (Wine) they run beside the
# zip's DLL.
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
expected="$licences README-windows.md bin/vaduv.dll bin/vaduv.exe doc/libvaduv.3.txt doc/vaduv-peers.5.txt doc/vaduv.1.txt include/vaduv/defines.h include/vaduv/version.h lib/cmake/vaduv/vaduvConfig.cmake lib/cmake/vaduv/vaduvConfigVersion.cmake lib/cmake/vaduv/vaduvTargets-relwithdebinfo.cmake lib/cmake/vaduv/vaduvTargets.cmake lib/libvaduv.dll.a lib/pkgconfig/vaduv.pc lib/vaduv.def"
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

for page in vaduv.1 libvaduv.3 vaduv-peers.5; do
  grep -q '^NAME' "$root/doc/$page.txt" || { echo "FAIL: doc/$page.txt is not a rendered manual page"; exit 1; }
done

# The integrator's program three ways: by hand as README-windows.md says, through the zip's
# pkg-config file, and with CMake's find_package(vaduv) pointed at the unpacked zip (a plain
# cross build, as an integrator's own set-up would be: no find-root of this project's).
"$cc" -Wall -Wextra -Werror -o "$root/bin/consumer.exe" "$here/consumer/consumer.c" \
  -I"$root/include" -L"$root/lib" -lvaduv
# shellcheck disable=SC2046 # pkg-config's words are the flags
"$cc" -Wall -Wextra -Werror -o "$root/bin/consumer-pc.exe" "$here/consumer/consumer.c" \
  $(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs vaduv)
cmake -S "$here/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_PREFIX_PATH="$root" \
  >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; echo "FAIL: find_package(vaduv) from the zip"; exit 1; }
cp "$work/cmake-build/consumer.exe" "$root/bin/consumer-cmake.exe"
# The binding by name that README-windows.md shows, as written there.
sed -n '/^```c$/,/^```$/p' "$root/README-windows.md" | sed '1d;$d' >"$work/by_name.c"
"$cc" -Wall -Wextra -Werror -o "$root/bin/by-name.exe" "$work/by_name.c" -I"$root/include"
echo "consumer built against $(basename "$zip") alone: by hand, with pkg-config, with find_package"
if (($#)); then
  for program in consumer consumer-pc consumer-cmake; do
    "$@" "$root/bin/$program.exe" "$port" || { echo "FAIL: $program.exe"; exit 1; }
  done
  "$@" "$root/bin/by-name.exe" >"$work/by-name.out" || { echo "FAIL: by-name.exe"; exit 1; }
  grep -q ' ms' "$work/by-name.out" || { echo "FAIL: by-name.exe printed $(cat "$work/by-name.out")"; exit 1; }
fi
