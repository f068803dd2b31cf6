#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_passes_only_what_really_ran.sh WINE_RUN PREFIX VADUV.EXE: wine-run either runs the program
# (its --version answers, exit 0) or refuses it with its reason (exit non-zero); it never
# reports success for a program that did not run, whatever Wine this machine has.
set -uo pipefail
wine_run=$1 prefix=$2 program=$3
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine_run" "$prefix" "$program" --version >"$out" 2>"$err"
status=$?
if [ "$status" -eq 0 ]; then
  if grep -q '^vaduv [0-9]' "$out"; then
    echo "ran: $(head -1 "$out")"
    exit 0
  fi
  echo "FAIL: wine-run exited 0 but $program printed no version:"
else
  if grep -q 'cannot start one' "$err"; then
    echo "refused with its reason: $(cat "$err")"
    exit 0
  fi
  echo "FAIL: wine-run exited $status without saying why:"
fi
cat "$out" "$err"
exit 1
