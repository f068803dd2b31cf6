#!/bin/sh
# SPDX-License-Identifier: MIT
# expect_loader_refusal.sh PROGRAM LIBDIR: PROGRAM, run against the library in LIBDIR,
# must be refused by the loader before it does anything.
program=$1
libdir=$2
out=$(LD_LIBRARY_PATH="$libdir" QT_QPA_PLATFORM=offscreen timeout 30 "$program" 2>&1 </dev/null)
status=$?
echo "$out"
if [ "$status" -eq 124 ]; then
  echo "FAIL: $program started although the library lacks vaduv_Ping"
  exit 1
fi
case "$out" in
  *"symbol lookup error"*vaduv_Ping*) echo "refused by the loader (exit $status)"; exit 0 ;;
esac
echo "FAIL: $program did not fail with the loader's error (exit $status)"
exit 1
