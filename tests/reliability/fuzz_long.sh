#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A long run of the datagram decoder's fuzzer (default 10 minutes), with clang, ASan and
# UBSan, from the committed corpus (tests/fuzz/corpus, which the short run in the test
# command reads too). Inputs that reach new code are merged into it, to be committed; a
# crash leaves its input (crash-*) in build-fuzz/.
#   tests/reliability/fuzz_long.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
corpus=tests/fuzz/corpus
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVADUV_FUZZ=ON \
    -DVADUV_BUILD_APPS=OFF -DVADUV_BUILD_BENCH=OFF
fi
cmake --build build-fuzz -j2 --target vaduv_decode_fuzz
fuzzer=$(find build-fuzz -type f -name vaduv_decode_fuzz -perm -u+x | head -n1)
found=build-fuzz/found
mkdir -p "$found"
before=$(ls "$corpus" | wc -l)
(cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 "../$fuzzer" -max_total_time="$seconds" -max_len=1300 \
  -rss_limit_mb=1024 -timeout=5 -print_final_stats=1 "../$found" "../$corpus")
# Keep only what adds coverage beyond the committed corpus.
"$fuzzer" -merge=1 "$corpus" "$found" 2>&1 | tail -n 2
echo "corpus: $before -> $(ls "$corpus" | wc -l) inputs"
