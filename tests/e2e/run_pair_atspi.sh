#!/usr/bin/env bash
# Runs pair_atspi.py on a virtual display with a session bus of its own.
# usage: run_pair_atspi.sh DEMOCLIENT DEMOSERVER [SCREENSHOT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null \
   || [ ! -x /usr/libexec/at-spi-bus-launcher ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "skipped: needs xvfb, dbus, at-spi2-core and python3-pyatspi" >&2
  exit 77
fi
exec xvfb-run -a -s "-screen 0 800x480x24" \
  dbus-run-session -- /usr/bin/python3 "$here/pair_atspi.py" "$@"
