#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/packages/build_packages.sh OUT_DIR
# Builds the Debian packages (packaging/debian/) from a copy of this tree in OUT_DIR/src with
# dpkg-buildpackage, then checks them with lintian: no error, no warning that is not fixed or
# overridden (with its reason) in packaging/debian/*.lintian-overrides.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)

# One version: the changelog's must be the project's.
project_version=$(sed -n 's/^project(vaduv VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
changelog_version=$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -S Version)
if [ "$project_version" != "$changelog_version" ]; then
  echo "packaging/debian/changelog says $changelog_version, CMakeLists.txt $project_version" >&2
  exit 1
fi

# The tree as it is (committed or not), without build trees, with debian/ at its root. The
# same path every time, so that ccache serves a rebuild of unchanged sources.
rm -rf "$out/src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$out/src"
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
cp -r "$root/packaging/debian" "$out/src/debian"
# debhelper builds with a clean HOME: name the machine's cache, or every build starts empty.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)} CCACHE_BASEDIR=$out/src
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc) \
  >"$out/build.log" 2>&1 || { tail -15 "$out/build.log"; echo "dpkg-buildpackage failed (see $out/build.log)" >&2; exit 1; }

changes=$(ls "$out"/vaduv_*.changes)
lintian --fail-on error,warning --display-level ">=warning" "$changes"
echo "packages built, lintian clean:"
ls "$out"/*.deb
