#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# batch_reads_any_input.sh WINE_RUN PREFIX VADUV.EXE PORT: `vaduv batch` under Wine reads its
# requests from a pipe of the Linux side (which Wine cannot look into, unlike a Windows pipe)
# and from a redirected file, and answers each, to its own listener. Windows pipes and the
# batch's other behaviour are tried by vaduv_batch_test.
set -uo pipefail
wine_run=$1 prefix=$2 program=$3 port=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for i in 1 2 3; do
  echo "{\"id\":$i,\"cmd\":\"ping\",\"host\":\"127.0.0.1\",\"port\":$port}"
done >"$work/calls.jsonl"
echo '{"id":4,"cmd":' >>"$work/calls.jsonl" # malformed: answered as such, the rest still run

check() { # HOW OUTPUT-FILE
  local answers
  answers=$(grep -c '"id":[123]' "$2")
  grep -q 'system error' "$2" && fail "$1: $(cat "$2")"
  [ "$answers" -eq 3 ] || fail "$1: $answers answers to the three requests: $(cat "$2")"
  grep -q 'malformed' "$2" || fail "$1: the malformed line was not answered: $(cat "$2")"
  echo "$1: every line answered"
}
# A listener for the pings: the same program, started first, ended with the run's bound.
VADUV_WINE_TIMEOUT=60 "$wine_run" "$prefix" "$program" listen "$port" >/dev/null 2>&1 &
listener=$!
trap 'kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; rm -rf "$work"' EXIT
sleep 3

cat "$work/calls.jsonl" | VADUV_WINE_STDIN=1 "$wine_run" "$prefix" "$program" batch >"$work/pipe.out" 2>&1
check "from a Linux pipe" "$work/pipe.out"
VADUV_WINE_STDIN=1 "$wine_run" "$prefix" "$program" batch <"$work/calls.jsonl" >"$work/file.out" 2>&1
check "from a file" "$work/file.out"
