#!/bin/sh
# SPDX-License-Identifier: MIT
# install_and_consume.sh BUILD_DIR CONSUMER_SOURCE_DIR PORT
# Installs the build into a scratch prefix, then builds a small consumer against the installed
# files with pkg-config and with CMake, and runs both and the installed programs.
set -eu
build=$1 consumer=$2 port=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Headers only under include/vaduv/, and no flag puts that folder itself on the include path,
# where the library's defines.h would shadow a project's own.
for header in defines.h version.h; do
  [ -f "$prefix/include/vaduv/$header" ] || { echo "missing include/vaduv/$header"; exit 1; }
done
if [ -e "$prefix/include/defines.h" ]; then echo "defines.h installed outside include/vaduv/"; exit 1; fi
pc_dir=$(dirname "$(find "$prefix" -name vaduv.pc)")
case " $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags vaduv) " in
  *"/include/vaduv "*) echo "pkg-config puts include/vaduv on the include path"; exit 1 ;;
esac
cc "$consumer/consumer.c" -o "$work/with-pkgconfig" \
   $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs vaduv) -Wl,-rpath,"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir vaduv)"
"$work/with-pkgconfig" "$port"

cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" "$((port + 1))"

# The installed programs find the installed library on their own.
for program in vaduv democlient demoserver; do
  [ -x "$prefix/bin/$program" ] || { echo "missing $prefix/bin/$program"; exit 1; }
  if ldd "$prefix/bin/$program" | grep -q 'not found'; then
    echo "$program does not find its libraries"; exit 1
  fi
done
"$prefix/bin/vaduv" --help >/dev/null
for page in man1/vaduv.1 man1/democlient.1 man1/demoserver.1 man3/libvaduv.3 man5/vaduv-peers.5; do
  [ -f "$prefix/share/man/$page" ] || { echo "missing manual page $page"; exit 1; }
done
echo "installed files build and run consumers"
