#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# sealed_pair.sh LINUX_VADUV WINE_RUN PREFIX WINDOWS_VADUV PORT: the sealed link between the
# two systems, both ways, with one key file: a Linux listener hears a request the Windows peer
# sends under Wine, a Windows listener acknowledges what the Linux peer sends, and in each
# direction a sender without the key is not heard. The key is made on Linux (mode 0600) and
# read by both, as an integrator copying one file to the other machine would.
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

"$linux" keygen "$work/link.key" >/dev/null || fail "keygen"
windows_key="Z:$work/link.key" # Wine's drive for the Linux root

# Windows sends, Linux listens.
"$linux" listen "$port" --key-file "$work/link.key" >"$work/linux.out" 2>"$work/linux.err" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/linux.err" && break; sleep 0.1; done
grep -q listening "$work/linux.err" || fail "the Linux listener did not start: $(cat "$work/linux.err")"
"$wine_run" "$prefix" "$windows" start 127.0.0.1 "$port" --recorder from-windows \
  --key-file "$windows_key" || fail "the Windows peer's sealed request was not acknowledged"
grep -q 'recorder="from-windows"' "$work/linux.out" \
  || fail "the Linux listener printed: $(cat "$work/linux.out")"
status=0
"$wine_run" "$prefix" "$windows" start 127.0.0.1 "$port" --recorder in-clear >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a request without the key ended with $status, not 1 (no answer)"
! grep -q 'recorder="in-clear"' "$work/linux.out" || fail "the keyed Linux listener heard a clear request"
echo "Windows -> Linux: sealed request heard, clear one not"

# Linux sends, Windows listens. Its output shows only when it ends: what the Linux peer gets
# back says enough, since only a listener that opened the request acknowledges it.
port2=$((port + 1))
VADUV_WINE_TIMEOUT=120 "$wine_run" "$prefix" "$windows" listen "$port2" \
  --key-file "$windows_key" >"$work/windows.out" 2>&1 &
winerun=$!
pids+=("$winerun")
answered=0
for _ in $(seq 60); do
  if "$linux" ping 127.0.0.1 "$port2" --count 1 --key-file "$work/link.key" >/dev/null 2>&1; then
    answered=1; break
  fi
  kill -0 "$winerun" 2>/dev/null || break
done
((answered)) || fail "the Windows listener never answered a sealed ping: $(cat "$work/windows.out")"
"$linux" start 127.0.0.1 "$port2" --recorder from-linux --key-file "$work/link.key" >/dev/null \
  || fail "the Windows listener did not acknowledge a sealed request"
status=0
"$linux" start 127.0.0.1 "$port2" --recorder in-clear >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a request without the key to the Windows listener ended with $status, not 1"
echo "Linux -> Windows: sealed request acknowledged, clear one not"
# Stopping wine-run stops the Windows listener: its port is free again.
kill -TERM "$winerun"
wait "$winerun" 2>/dev/null
for _ in $(seq 50); do
  "$linux" listen "$port2" >/dev/null 2>"$work/again.err" &
  again=$!
  sleep 0.2
  if kill -0 "$again" 2>/dev/null; then kill "$again"; wait "$again" 2>/dev/null; exit 0; fi
  wait "$again" 2>/dev/null
done
fail "the Windows listener still holds its port after the test stopped it"
