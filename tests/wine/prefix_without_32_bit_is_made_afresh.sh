#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# prefix_without_32_bit_is_made_afresh.sh WINE_RUN VADUV.EXE (32-bit): a cached prefix that
# cannot start 32-bit programs (as one made before wine32 was installed) is made afresh by
# wine-run, and the program then runs, instead of the run being refused.
set -uo pipefail
wine_run=$1 program=$2
work=$(mktemp -d)
trap 'WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$wine_run" "$work/prefix" "$program" --version >/dev/null 2>&1 || fail "the first run failed"
# What a prefix from 64-bit Wine alone lacks: a working 32-bit side.
rm -f "$work/prefix/.vaduv-runs-32-bit"
rm -rf "$work/prefix/drive_c/windows/syswow64"
"$wine_run" "$work/prefix" "$program" --version >"$work/out" 2>"$work/err" \
  || fail "the run in the prefix without a 32-bit side failed: $(cat "$work/out" "$work/err")"
grep -q 'making it afresh' "$work/err" || fail "wine-run did not say it made the prefix afresh"
grep -q '^vaduv [0-9]' "$work/out" || fail "no version printed: $(cat "$work/out")"
echo "a prefix without a 32-bit side was made afresh and the program ran"
