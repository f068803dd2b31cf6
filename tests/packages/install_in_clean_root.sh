#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/packages/install_in_clean_root.sh DEB_DIR CONSUMER_DIR
# Installs the four packages from DEB_DIR with apt into a minimal Debian 12 root (debootstrap
# --variant=minbase from this machine's mirror, plus a compiler, pkg-config and CMake), so that
# their declared dependencies alone must bring in what they need. Then, inside that root: the
# command-line peer talks to itself, a consumer of the library builds with pkg-config and with
# find_package(vaduv) and runs, and both demo programs start. Last, in the same root, the
# packaging's build dependencies install there the way scripts/setup.sh --tests installs them
# on a fresh machine (scripts/build-deps.sh, from packaging/debian/control).
#
# The base root and the downloaded packages are kept in VADUV_PACKAGE_CACHE
# (/var/cache/vaduv-packages) for the next run on this machine; each run installs into a fresh
# copy of the base.
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
debs=$(cd "$1" && pwd)
consumer=$(cd "$2" && pwd)
cache=${VADUV_PACKAGE_CACHE:-/var/cache/vaduv-packages}
suite=bookworm
base=$cache/$suite-minbase.tar
mkdir -p "$cache/archives"

mirror=$("$tree/scripts/debian-mirror.sh")

work=$(mktemp -d /var/tmp/vaduv-root.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if [ ! -f "$base" ]; then
  echo "making the minimal root from $mirror (once per machine)"
  debootstrap --variant=minbase --include=gcc,libc6-dev,pkg-config,cmake,make \
    "$suite" "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 \
    || { tail -20 "$work/debootstrap.log"; exit 1; }
  rm -rf "$work/base/var/cache/apt/archives/"*.deb
  tar -C "$work/base" -cf "$base.tmp" . && mv "$base.tmp" "$base"
  rm -rf --one-file-system "$work/base"
fi
mkdir "$root"
tar -C "$root" -xf "$base"

# The machine's sources (main, updates, security) and name service; packages downloaded once.
rm -f "$root/etc/apt/sources.list"
cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null \
  || cp /etc/apt/sources.list "$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The root is thrown away afterwards: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/vaduv-test-unsafe-io"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
# Copied in and back rather than shared, so that two runs at once never contend for apt's lock.
cp "$cache/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
mkdir -p "$root/tmp/debs" "$root/tmp/consumer"
cp "$debs"/libvaduv1_*.deb "$debs"/libvaduv-dev_*.deb "$debs"/vaduv-tools_*.deb \
   "$debs"/vaduv-demo_*.deb "$root/tmp/debs/"
cp -r "$consumer"/. "$root/tmp/consumer/"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root apt-get -qq update
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o=Dpkg::Use-Pty=0 \
  --no-install-recommends install /tmp/debs/*.deb' >"$work/apt.log" 2>&1 \
  || { tail -30 "$work/apt.log"; exit 1; }

in_root sh -eu <<'EOF'
vaduv --version
man_dir=/usr/share/man
for page in man1/vaduv.1.gz man1/democlient.1.gz man1/demoserver.1.gz man3/libvaduv.3.gz man5/vaduv-peers.5.gz; do
  [ -f "$man_dir/$page" ] || { echo "missing manual page $page"; exit 1; }
done
for doc in libvaduv1 libvaduv-dev vaduv-tools vaduv-demo; do
  [ -f "/usr/share/doc/$doc/copyright" ] || { echo "missing copyright of $doc"; exit 1; }
done

# The peer against itself.
vaduv listen 47701 >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
for i in $(seq 50); do grep -q listening /tmp/listen.err && break; sleep 0.1; done
vaduv start 127.0.0.1 47701 --user Ana >/dev/null
vaduv ping 127.0.0.1 47701
kill -TERM $listener
wait $listener
grep -q '^record .* user="Ana"' /tmp/listen.out || { echo "listen printed:"; cat /tmp/listen.out; exit 1; }

# A consumer with pkg-config and with CMake, against the installed files only.
cc /tmp/consumer/consumer.c -o /tmp/with-pkgconfig $(pkg-config --cflags --libs vaduv)
/tmp/with-pkgconfig 47702
cmake -S /tmp/consumer -B /tmp/consumer-build >/dev/null
cmake --build /tmp/consumer-build >/dev/null
/tmp/consumer-build/consumer 47703

# Both demo programs load and run (headless) until they are stopped.
for program in democlient demoserver; do
  status=0
  QT_QPA_PLATFORM=offscreen timeout 3 "$program" >/tmp/$program.log 2>&1 || status=$?
  if [ "$status" -ne 124 ]; then
    echo "$program ended with status $status:"; cat /tmp/$program.log; exit 1
  fi
done
echo "installed packages work in a clean root"
EOF

# After the packages' own check, so that nothing installed here could have helped them.
mkdir -p "$root/tmp/src/scripts" "$root/tmp/src/packaging"
cp "$tree/scripts/build-deps.sh" "$root/tmp/src/scripts/"
cp -r "$tree/packaging/debian" "$root/tmp/src/packaging/"
in_root /tmp/src/scripts/build-deps.sh >"$work/build-deps.log" 2>&1 \
  || { tail -30 "$work/build-deps.log"; echo "the build dependencies do not install in a clean root" >&2; exit 1; }
cp -n "$root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null || true
echo "the packaging's build dependencies install in a clean root"
