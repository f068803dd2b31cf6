#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build.sh DIR [cmake options...]: configures DIR (again only when the options
# changed), then builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
options="$*"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.configured-with" 2>/dev/null)" != "$options" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
  echo "$options" >"$dir/.configured-with"
fi
cmake --build "$dir" -j"$(nproc)"
