#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pair_with_linux.sh key|identity LINUX_VADUV WINE_RUN PREFIX WINDOWS_VADUV PORT: the sealed
# link between the two systems, both ways. A Linux listener hears a request the Windows peer
# sends under Wine, a Windows listener acknowledges what the Linux peer sends, and in each
# direction an outsider is not heard. `key`: one key file for both, the outsider has none.
# `identity`: a controller and a station with an identity and a peers file each, the outsider
# an identity the station does not list. The files are made on Linux (mode 0600) and read by
# both, as an integrator copying them to the other machine would.
set -uo pipefail
mode=$1 linux=$2 wine_run=$3 prefix=$4 windows=$5 port=$6
# Not under /tmp: Windows has no sticky folders, so under Wine its "Z:\tmp" is one that others
# may change, and the folder rule refuses the files in it; the build's folder is the user's own.
work=$(mktemp -d -p "$(dirname "$prefix")" pair.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The options of each part, as FILE placeholders that each side turns into its own path.
case $mode in
  key)
    "$linux" keygen "$work/link.key" >/dev/null || fail "keygen"
    station=(--key-file @link.key) controller=(--key-file @link.key) outsider=()
    ;;
  identity)
    for who in ctl station stranger; do
      "$linux" keygen --identity "$work/$who.id" >/dev/null || fail "keygen --identity $who"
    done
    peers() { # FILE NAME ROLE: a peers file that lists NAME at 127.0.0.1
      echo "$2 $(cat "$work/$2.id.pub") $3 127.0.0.1" >"$work/$1"
      chmod 600 "$work/$1"
    }
    peers station.peers ctl controller
    peers ctl.peers station station
    peers stranger.peers station station
    station=(--identity @station.id --peers @station.peers)
    controller=(--identity @ctl.id --peers @ctl.peers)
    outsider=(--identity @stranger.id --peers @stranger.peers)
    ;;
  *) fail "unknown mode $mode" ;;
esac
on_linux() { local a; for a in "$@"; do echo "${a/#@/$work/}"; done; }
on_windows() { local a; for a in "$@"; do echo "${a/#@/Z:$work/}"; done; } # Wine's drive for /
mapfile -t linux_station < <(on_linux "${station[@]}")
mapfile -t linux_controller < <(on_linux "${controller[@]}")
mapfile -t linux_outsider < <(on_linux "${outsider[@]}")
mapfile -t windows_station < <(on_windows "${station[@]}")
mapfile -t windows_controller < <(on_windows "${controller[@]}")
mapfile -t windows_outsider < <(on_windows "${outsider[@]}")

# Windows sends, Linux listens.
"$linux" listen "$port" "${linux_station[@]}" >"$work/linux.out" 2>"$work/linux.err" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/linux.err" && break; sleep 0.1; done
grep -q listening "$work/linux.err" || fail "the Linux listener did not start: $(cat "$work/linux.err")"
"$wine_run" "$prefix" "$windows" start 127.0.0.1 "$port" --recorder from-windows "${windows_controller[@]}" \
  || fail "the Windows peer's sealed request was not acknowledged"
grep -q 'recorder="from-windows"' "$work/linux.out" \
  || fail "the Linux listener printed: $(cat "$work/linux.out")"
status=0
"$wine_run" "$prefix" "$windows" start 127.0.0.1 "$port" --recorder outsider "${windows_outsider[@]}" \
  >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the outsider's request ended with $status, not 1 (no answer)"
! grep -q 'recorder="outsider"' "$work/linux.out" || fail "the Linux listener heard the outsider"
echo "Windows -> Linux ($mode): the peer heard, the outsider not"

# Linux sends, Windows listens. Its output shows only when it ends: what the Linux peer gets
# back says enough, since only a listener that opened the request acknowledges it.
port2=$((port + 1))
VADUV_WINE_TIMEOUT=120 "$wine_run" "$prefix" "$windows" listen "$port2" "${windows_station[@]}" \
  >"$work/windows.out" 2>&1 &
winerun=$!
pids+=("$winerun")
answered=0
for _ in $(seq 60); do
  if "$linux" ping 127.0.0.1 "$port2" --count 1 "${linux_controller[@]}" >/dev/null 2>&1; then
    answered=1; break
  fi
  kill -0 "$winerun" 2>/dev/null || break
done
((answered)) || fail "the Windows listener never answered a sealed ping: $(cat "$work/windows.out")"
"$linux" start 127.0.0.1 "$port2" --recorder from-linux "${linux_controller[@]}" >/dev/null \
  || fail "the Windows listener did not acknowledge a sealed request"
status=0
"$linux" start 127.0.0.1 "$port2" --recorder outsider "${linux_outsider[@]}" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the outsider's request to the Windows listener ended with $status, not 1"
echo "Linux -> Windows ($mode): the peer acknowledged, the outsider not"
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
