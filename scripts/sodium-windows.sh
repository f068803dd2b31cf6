#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/sodium-windows.sh: builds libsodium for Windows (64- and 32-bit, static) from Debian's
# own source package, once per machine, into VADUV_SODIUM_CACHE (/var/cache/vaduv-sodium).
# Debian ships no libsodium for mingw, and Windows' own BCrypt has no XChaCha20-Poly1305 before
# Windows 10/11 (Wine has none at all), so the sealed form on Windows needs this build.
#
# The source comes through apt with a private configuration that adds a deb-src entry for this
# machine's mirror: apt checks the files against the signed index. The version is pinned, so
# a change of Debian's package is a deliberate edit here. Each architecture's install goes to
# VERSION/TRIPLE/ (include/, lib/, LICENSE), and TRIPLE/ beside it names the pinned one: the
# toolchain files look there.
set -euo pipefail
version=1.0.18-1+deb12u1
cache=${VADUV_SODIUM_CACHE:-/var/cache/vaduv-sodium}
out=$cache/$version
triples=(x86_64-w64-mingw32 i686-w64-mingw32)

complete() {
  local triple
  for triple in "${triples[@]}"; do [ -f "$out/$triple/.complete" ] || return 1; done
}
link() {
  local triple
  for triple in "${triples[@]}"; do ln -sfn "$version/$triple" "$cache/$triple"; done
}
if complete; then
  link
  exit 0
fi

mirror=$("$(dirname "$0")/debian-mirror.sh")

mkdir -p "$cache"
exec 9>"$cache/.lock" # two runs at once build it once
flock 9
if complete; then
  link
  exit 0
fi

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-updates main
EOF
apt_options=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache::Archives="$apt_dir/archives"
             -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1
             -o APT::Sandbox::User=root)

work=$(mktemp -d /var/tmp/vaduv-sodium.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "libsodium $version for Windows: fetching its Debian source package from $mirror"
apt-get -qq "${apt_options[@]}" update
(cd "$work" && apt-get -qq "${apt_options[@]}" source --download-only "libsodium=$version") \
  >"$work/source.log" 2>&1 || { cat "$work/source.log"; exit 1; }
# apt checked the files' checksums against the signed Sources index; unpack with its patches.
(cd "$work" && dpkg-source -x ./libsodium_*.dsc src) >"$work/unpack.log" 2>&1 \
  || { cat "$work/unpack.log"; exit 1; }
# Debian's tarball needs its build system regenerated, as debian/rules does.
(cd "$work/src" && autoreconf -fi) >"$work/autoreconf.log" 2>&1 \
  || { tail -20 "$work/autoreconf.log"; exit 1; }

for triple in "${triples[@]}"; do
  [ -f "$out/$triple/.complete" ] && continue
  start=$(date +%s)
  rm -rf "$out/$triple" "$work/$triple"
  mkdir -p "$work/$triple"
  (cd "$work/$triple" && "$work/src/configure" --host="$triple" --prefix="$out/$triple" \
     --disable-shared --enable-static --disable-dependency-tracking \
   && make -j"$(nproc)" && make install) >"$work/$triple.log" 2>&1 \
    || { tail -30 "$work/$triple.log"; echo "building libsodium for $triple failed" >&2; exit 1; }
  cp "$work/src/LICENSE" "$out/$triple/LICENSE"
  touch "$out/$triple/.complete"
  echo "libsodium for $triple built in $(($(date +%s) - start)) s: $out/$triple"
done
link
