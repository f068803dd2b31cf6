#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build.sh DIR [--target NAME]... [cmake options...]: configures DIR (again only when
# the options changed), then builds it: everything, or only the named targets. Compiles through
# ccache when it is installed, so that every build tree and a rebuild from scratch reuse what
# any of them compiled before.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
targets=()
while (($#)) && [ "$1" = "--target" ]; do
  targets+=("$2"); shift 2
done
launcher=()
# Paths inside this tree hash as relative ones, so that another checkout of the same sources
# (CI's fresh clone) reuses what this one compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if command -v ccache >/dev/null && [[ " $* " != *" -DCMAKE_CXX_COMPILER_LAUNCHER="* ]]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
options="$* ${launcher[*]}"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.configured-with" 2>/dev/null)" != "$options" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" "${launcher[@]}"
  echo "$options" >"$dir/.configured-with"
fi
if ((${#targets[@]})); then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)"
fi
