#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of the library on the same machine at the same time: the 64-thread load (plain,
# and with a key) and the fleets with a key and with identities, each build's benchmark in
# turn for a number of rounds, so that drift and other load hit both alike. For a change that
# must be no slower than what it replaces; each build's binaries run against its own library.
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]   (default 5 rounds)
# Prints every round's figures, then the median of each per build and after/before.
set -euo pipefail
before=${1:?usage: $0 BEFORE_BUILD AFTER_BUILD [ROUNDS]}
after=${2:?usage: $0 BEFORE_BUILD AFTER_BUILD [ROUNDS]}
rounds=${3:-5}
results=$(mktemp)
trap 'rm -f "$results"' EXIT

# One run of each benchmark, its figures as "build figure value" lines.
measure() {
  local name=$1 dir=$2
  # 4 and 7b: the throughput of 64 threads and the CPU per operation of the whole process.
  "$dir/bin/vaduv_bench" --load-only | awk -v b="$name" '
    /^4\. Load/ { s = "load plain" } /^7b\. Load/ { s = "load key" }
    s && /^vaduv_Ping \+ vaduv_StartRec/ { for (i = 1; i <= NF; ++i) if ($(i + 1) == "ops/s,") print b, s " ops/s", $i }
    s && /CPU per operation/ { v = $NF; gsub(/[()x]/, "", v); print b, s " CPU/op vs raw", v; s = "" }'
  # The fleets: requests a second with a key and with identities, the median of three rounds
  # (the first sets up a session with each listener, the others find them).
  "$dir/bin/vaduv_bench_fleet" --fleets key,identities --rounds 3 | awk -v b="$name" '
    /^vaduv fleet with/ && /req\/s/ { f = $0; sub(/^vaduv fleet with /, "", f); sub(/:.*/, "", f);
      for (i = 1; i <= NF; ++i) if ($(i + 1) ~ /^req\/s/) print b, "fleet with " f " req/s", $i }'
}

echo "machine: $(nproc) cores, $(date -u +%Y-%m-%dT%H:%MZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; ++r)); do
  # Which build goes first alternates too.
  if ((r % 2)); then order=(before after); else order=(after before); fi
  for name in "${order[@]}"; do
    dir=$before
    [ "$name" = after ] && dir=$after
    measure "$name" "$dir" | tee -a "$results"
  done
done

echo
echo "medians over $rounds rounds (load now $(cut -d' ' -f1-3 /proc/loadavg)):"
sort -k2 "$results" | awk '
  { key = ""; for (i = 2; i < NF; ++i) key = key (i > 2 ? " " : "") $i; v[key, $1] = v[key, $1] " " $NF; keys[key] = 1 }
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    for (k in keys) {
      b = median(v[k, "before"]); a = median(v[k, "after"])
      printf "%-48s before %10.2f  after %10.2f  after/before %.2fx\n", k, b, a, b ? a / b : 0
    }
  }' | sort
