#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs pair_atspi.py on a virtual display with a session bus of its own.
# usage: run_pair_atspi.sh DEMOCLIENT DEMOSERVER [SCREENSHOT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null \
   || [ ! -x /usr/libexec/at-spi-bus-launcher ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null \
   || ! command -v xdotool >/dev/null; then
  echo "skipped: needs xvfb, dbus, at-spi2-core, python3-pyatspi and xdotool" >&2
  exit 77
fi
# Xvfb picks a free display itself (-displayfd), so that parallel runs never race for one.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 800x480x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
dbus-run-session -- /usr/bin/python3 "$here/pair_atspi.py" "$@"
