#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/provision-identities.sh DEPLOYMENT OUTDIR: the identities and peers files of a
# deployment, one folder per peer (OUTDIR/NAME/), from one list of its peers.
#
# DEPLOYMENT holds one peer per line, `#` starting a comment:
#
#   ROLE NAME ADDRESSES [RECORDERS]
#
# ROLE `controller` or `station`; NAME, ADDRESSES and RECORDERS as in a peers file
# (vaduv/sealed/peers.h states its format).
#
# For each peer, OUTDIR/NAME/ gets:
#   identity, identity.pub  made with `vaduv keygen --identity` unless identity.pub is there
#                           already (a host that made its own identity and sent its .pub:
#                           the private key then never travels);
#   peers                   the controllers for a station, the stations for a controller
#                           (mode 0600, replaced whole on every run).
# Run it again after changing DEPLOYMENT: identities are kept, peers files are rewritten.
# VADUV names the vaduv program (default: the one on PATH).
set -euo pipefail
umask 077

if [ $# -ne 2 ]; then
  echo "usage: $0 DEPLOYMENT OUTDIR" >&2
  exit 2
fi
deployment=$1
out=$2
vaduv=${VADUV:-vaduv}

roles=() names=() addresses=() recorders=()
lineno=0
while IFS= read -r line || [ -n "$line" ]; do
  lineno=$((lineno + 1))
  line=${line%%#*}
  read -r role name addr recs extra <<<"$line" || true
  [ -z "${role:-}" ] && continue
  fail() { echo "$deployment: line $lineno: $1" >&2; exit 2; }
  case $role in controller | station) ;; *) fail "role '$role' is neither controller nor station" ;; esac
  [ -n "${addr:-}" ] || fail "expected ROLE NAME ADDRESSES [RECORDERS]"
  [ -z "${extra:-}" ] || fail "more than four fields"
  [[ $name =~ ^[A-Za-z0-9._-]{1,64}$ ]] || fail "name '$name': use 1 to 64 letters, digits, '.', '_' or '-'"
  for n in "${names[@]}"; do [ "$n" != "$name" ] || fail "name '$name' twice"; done
  [ "$role" = station ] || [ -z "${recs:-}" ] || fail "only a station has RECORDERS"
  roles+=("$role") names+=("$name") addresses+=("$addr") recorders+=("${recs:-}")
done <"$deployment"

mkdir -p "$out"
keys=()
for i in "${!names[@]}"; do
  dir=$out/${names[$i]}
  mkdir -p "$dir"
  if [ ! -f "$dir/identity.pub" ]; then
    "$vaduv" keygen --identity "$dir/identity" >/dev/null
  fi
  read -r key _ <"$dir/identity.pub"
  [[ $key =~ ^[0-9a-fA-F]{64}$ ]] || { echo "$dir/identity.pub: not a public key" >&2; exit 2; }
  keys+=("$key")
done

for i in "${!names[@]}"; do
  want=controller
  [ "${roles[$i]}" = controller ] && want=station
  file=$out/${names[$i]}/peers
  {
    echo "# The peers of ${names[$i]} (${roles[$i]}), made by provision-identities.sh from $deployment"
    for j in "${!names[@]}"; do
      [ "${roles[$j]}" = "$want" ] || continue
      echo "${names[$j]} ${keys[$j]} ${roles[$j]} ${addresses[$j]} ${recorders[$j]}" | sed 's/ *$//'
    done
  } >"$file.new"
  chmod 600 "$file.new"
  mv -f "$file.new" "$file"
done
echo "${#names[@]} peers in $out"
