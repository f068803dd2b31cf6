#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# identity_pair.sh LINUX_VADUV WINE_RUN PREFIX WINDOWS_VADUV PORT: per-station identities
# between the two systems. A Linux station hears a start that a Windows controller sends under
# Wine, and a Windows station acknowledges one from a Linux controller; in each direction a
# controller the station does not list is not heard. The identity files are made on Linux
# (mode 0600) and read by both, as an integrator copying them to the other machine would.
set -uo pipefail
linux=$1 wine_run=$2 prefix=$3 windows=$4 port=$5
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
win() { echo "Z:$work/$1"; } # Wine's drive for the Linux root

for who in ctl station stranger; do
  "$linux" keygen --identity "$work/$who.id" >/dev/null || fail "keygen --identity $who"
done
peers() { # NAME FILE ROLE: a peers file listing one peer at 127.0.0.1
  echo "$1 $(cat "$work/$2.id.pub") $3 127.0.0.1" >"$work/$4"
  chmod 600 "$work/$4"
}
peers ctl ctl controller station.peers
peers station station station ctl.peers
peers station station station stranger.peers

# A Windows controller, a Linux station.
"$linux" listen "$port" --identity "$work/station.id" --peers "$work/station.peers" \
  >"$work/linux.out" 2>"$work/linux.err" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/linux.err" && break; sleep 0.1; done
grep -q listening "$work/linux.err" || fail "the Linux station did not start: $(cat "$work/linux.err")"
"$wine_run" "$prefix" "$windows" start 127.0.0.1 "$port" --recorder from-windows \
  --identity "$(win ctl.id)" --peers "$(win ctl.peers)" \
  || fail "the Windows controller's request was not acknowledged"
grep -q 'recorder="from-windows"' "$work/linux.out" \
  || fail "the Linux station printed: $(cat "$work/linux.out")"
status=0
"$wine_run" "$prefix" "$windows" start 127.0.0.1 "$port" --recorder stranger \
  --identity "$(win stranger.id)" --peers "$(win stranger.peers)" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "an unlisted controller's request ended with $status, not 1 (no answer)"
! grep -q 'recorder="stranger"' "$work/linux.out" || fail "the Linux station heard an unlisted controller"
echo "Windows -> Linux: the listed controller heard, an unlisted one not"

# A Linux controller, a Windows station. What the controller gets back says enough: only a
# station that opened the request acknowledges it.
port2=$((port + 1))
VADUV_WINE_TIMEOUT=120 "$wine_run" "$prefix" "$windows" listen "$port2" \
  --identity "$(win station.id)" --peers "$(win station.peers)" >"$work/windows.out" 2>&1 &
winerun=$!
pids+=("$winerun")
answered=0
for _ in $(seq 60); do
  if "$linux" ping 127.0.0.1 "$port2" --count 1 --identity "$work/ctl.id" --peers "$work/ctl.peers" \
       >/dev/null 2>&1; then
    answered=1; break
  fi
  kill -0 "$winerun" 2>/dev/null || break
done
((answered)) || fail "the Windows station never answered a ping: $(cat "$work/windows.out")"
"$linux" start 127.0.0.1 "$port2" --recorder from-linux --identity "$work/ctl.id" \
  --peers "$work/ctl.peers" >/dev/null || fail "the Windows station did not acknowledge the controller"
status=0
"$linux" start 127.0.0.1 "$port2" --recorder stranger --identity "$work/stranger.id" \
  --peers "$work/stranger.peers" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "an unlisted controller's request to the Windows station ended with $status, not 1"
echo "Linux -> Windows: the listed controller acknowledged, an unlisted one not"
