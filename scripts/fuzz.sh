#!/usr/bin/env bash
# Builds the song loader's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (default 60), seeded with the embedded song and the test songs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCORVANELLE_FUZZ=ON -DCORVANELLE_SANITIZE=ON -DCORVANELLE_TESTS=OFF \
  -DCORVANELLE_BENCH=OFF >/dev/null
cmake --build build/fuzz --target song_loader_fuzz corvanelle_embedded_song
mkdir -p build/fuzz/corpus
cp build/fuzz/data/corvanelle.song build/fuzz/corpus/embedded.song
ulimit -s unlimited 2>/dev/null || true
build/fuzz/bin/song_loader_fuzz build/fuzz/corpus -max_total_time="$seconds" -max_len=200000 -rss_limit_mb=4096 \
  -print_final_stats=1
