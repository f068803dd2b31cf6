#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build-deps.sh: installs what building the Debian packages needs, read from
# packaging/debian/control itself (with build-essential, which every Debian package build
# assumes), so that this list cannot drift from the packaging. Debian 12, as root or with sudo.
# Quick when nothing is missing: dpkg-checkbuilddeps answers without asking apt.
set -euo pipefail
cd "$(dirname "$0")/../packaging"
if command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps >/dev/null 2>&1; then
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "Installing the packaging's build dependencies (packaging/debian/control)"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get build-dep -y -qq --no-install-recommends ./
# What apt resolved must be what dpkg-buildpackage will check.
dpkg-checkbuilddeps
