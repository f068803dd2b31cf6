#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks and runs them all, printing one table: every figure beside its
# anchor, with its ratio and target. Run it on a quiet machine (see docs/performance.md).
#   bench/run.sh [BUILD_DIR]      (default: build)
# Set PLOTS=1 to redraw docs/*.png from this run's samples.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$dir" -j2 --target vaduv_bench vaduv_bench_duplicates vaduv_bench_noise vaduv_bench_session vaduv_bench_session_tables vaduv_bench_fleet vaduv_bench_batch vaduv_bench_listen \
  vaduv_bench_handoff vaduv_bench_startup vaduv_bench_peers vaduv_bench_chaos vaduv_bench_flood \
  bench_minimal_window bench_minimal_text_window vaduv_bench_plot democlient demoserver >/dev/null
bin=$dir/bin
samples=$(mktemp -d)
export XDG_RUNTIME_DIR=$(mktemp -d) # Qt wants one; a private, empty one for this run
trap 'rm -rf "$samples" "$XDG_RUNTIME_DIR"' EXIT

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores," \
     "$(uname -r), $(date -u +%Y-%m-%dT%H:%MZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/vaduv_bench" --samples "$samples"
"$bin/vaduv_bench" --one-core
"$bin/vaduv_bench_duplicates"
"$bin/vaduv_bench_noise"
"$bin/vaduv_bench_session"
"$bin/vaduv_bench_session_tables"
"$bin/vaduv_bench_fleet"
"$bin/vaduv_bench_batch"
"$bin/vaduv_bench_listen"
"$bin/vaduv_bench_peers"
"$bin/vaduv_bench_chaos"
"$bin/vaduv_bench_flood"
QT_QPA_PLATFORM=offscreen "$bin/vaduv_bench_handoff" --samples "$samples"
xvfb-run -a -s "-screen 0 1024x768x24" "$bin/vaduv_bench_startup" --runs 15 \
  "minimal Qt window=$bin/bench_minimal_window" \
  "minimal Qt window + 1 label=$bin/bench_minimal_text_window" "democlient=$bin/democlient" "demoserver=$bin/demoserver"

if [ "${PLOTS:-0}" = 1 ]; then
  export QT_QPA_PLATFORM=offscreen
  "$bin/vaduv_bench_plot" docs/bench-ping.png "Ping and acknowledged request round trips on loopback" \
    "raw UDP, reused socket=$samples/ping_raw_reused.txt" "raw UDP, fresh socket=$samples/ping_raw_fresh.txt" \
    "vaduv_Ping=$samples/ping_vaduv.txt" "vaduv_StartRec=$samples/request_vaduv.txt" \
    "ENet reliable=$samples/request_enet.txt"
  "$bin/vaduv_bench_plot" docs/bench-load.png "64 threads at once: per-operation latency" \
    "raw UDP ping-pong=$samples/load_raw.txt" "vaduv ping + StartRec=$samples/load_vaduv.txt"
  "$bin/vaduv_bench_plot" docs/bench-handoff.png "Datagram sent to label changed (offscreen)" \
    "raw thread + invokeMethod=$samples/handoff_raw_invoke.txt" "vaduv -> client window=$samples/handoff_vaduv.txt"
  echo "plots written to docs/bench-*.png"
fi
