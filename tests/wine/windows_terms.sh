#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# windows_terms.sh WINE_RUN PREFIX VADUV.EXE: the Windows peer speaks Windows. Its help names
# no POSIX mode or manual section, and each refusal of a key, identity or peers file says the
# icacls command that fixes it, naming the file or the folder at fault. The files are made on
# the Linux side with the modes Wine shows as those access lists.
set -uo pipefail
wine_run=$1 prefix=$2 program=$3
# Under the build, not /tmp: Wine's Z:\tmp is itself a folder others may change.
work=$(mktemp -d -p "$(dirname "$prefix")" terms.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
windows() { echo "Z:${1//\//\\}"; }

for command in "" listen ping start status batch keygen pubkey peers "peers check" "peers install"; do
  # shellcheck disable=SC2086 # no command: the program's own help
  "$wine_run" "$prefix" "$program" $command --help >"$work/help" 2>&1 || fail "vaduv $command --help failed"
  if grep -nE 'chmod|mode 0?600|\((1|5)\)|taken as UTF-8|POSIX' "$work/help"; then
    fail "vaduv $command --help speaks POSIX (above)"
  fi
done
echo "every --help in Windows terms"

mkdir -m 700 "$work/own" "$work/open"
chmod 777 "$work/open"
"$wine_run" "$prefix" "$program" keygen --identity "$(windows "$work/own/station.id")" >/dev/null \
  || fail "keygen --identity"
"$wine_run" "$prefix" "$program" keygen "$(windows "$work/own/link.key")" >/dev/null || fail "keygen"
echo "ctl $(cat "$work/own/station.id.pub") controller 127.0.0.1" >"$work/own/station.peers"
chmod 600 "$work/own/station.peers"
cp -p "$work/own/link.key" "$work/open/link.key"
cp -p "$work/own/link.key" "$work/own/readable.key" && chmod 644 "$work/own/readable.key"
cp -p "$work/own/station.id" "$work/own/readable.id" && chmod 644 "$work/own/readable.id"
cp -p "$work/own/station.peers" "$work/own/readable.peers" && chmod 644 "$work/own/readable.peers"

own=$(windows "$work/own") open=$(windows "$work/open")
# What is refused | the options | what the refusal must say.
cases=(
  "a key file others may read|--key-file $own\\readable.key|icacls \"$own\\readable.key\" /inheritance:r /grant:r"
  "a key file in a folder others may change|--key-file $open\\link.key|\"$open\" lets Everyone change names in it; make the folder yours: icacls \"$open\" /inheritance:r /grant:r"
  "an identity file others may read|--identity $own\\readable.id --peers $own\\station.peers|icacls \"$own\\readable.id\" /inheritance:r /grant:r"
  "a peers file others may read|--identity $own\\station.id --peers $own\\readable.peers|icacls \"$own\\readable.peers\" /inheritance:r /grant:r"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name options expected <<<"$c"
  status=0
  # shellcheck disable=SC2086 # the options are words
  "$wine_run" "$prefix" "$program" ping 127.0.0.1 9 $options >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "$name: exit $status, not 1: $(cat "$work/out")"
  grep -qF -- "$expected" "$work/out" || fail "$name: the refusal does not say '$expected': $(cat "$work/out")"
  echo "$name: refused with its icacls"
done
