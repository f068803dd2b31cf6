#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/setup.sh [--tests]: installs what is missing (Debian 12, as root or with sudo).
# Without --tests: what building and running the programs needs (./run-demo). With --tests:
# also the test tools: sanitizer and fuzzer runtimes, GoogleTest, ENet for the benchmarks, a
# virtual display and the accessibility bus, the Debian packaging tools, network namespaces
# with an nftables port forward between them (tests/netns), and, read from
# packaging/debian/control by scripts/build-deps.sh, the packages' build dependencies
# (./run-tests).
# Quick when nothing changed: apt is asked only for packages that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config
          libcli11-dev nlohmann-json3-dev libsodium-dev qt6-base-dev libgl-dev
          xvfb xauth) # xvfb-run for a machine without a display
if [ "${1:-}" = "--tests" ]; then
  packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libenet-dev ccache
             at-spi2-core dbus-daemon python3-pyatspi xdotool
             lintian debootstrap
             iproute2 nftables)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = "--tests" ]; then
  scripts/build-deps.sh
fi
