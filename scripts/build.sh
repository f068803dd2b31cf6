#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build.sh DIR [cmake options...]: configures DIR once, then builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir" -j"$(nproc)"
