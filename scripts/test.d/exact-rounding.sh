#!/usr/bin/env bash
# The exact-rounding build (CORVANELLE_EXACT_ROUNDING: round-to-nearest
# hardware computing the rendering arithmetic exactly, as the WebAssembly
# player does) must render byte for byte what the SSE2 build renders: the
# embedded song and a set of random test songs that reach every node type
# with extreme values. Prints both render speeds for the embedded song.
#   RELEASE_BUILD_DIR   SSE2 build (default build/release)
#   EXACT_BUILD_DIR     exact-rounding build (default build/exact)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
release=${RELEASE_BUILD_DIR:-build/release}
exact=${EXACT_BUILD_DIR:-build/exact}

scripts/install-deps.sh
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$release" -j "$jobs" --target corvanelle-render corvanelle_test_songs
cmake -S . -B "$exact" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANELLE_EXACT_ROUNDING=ON \
  -DCORVANELLE_TESTS=OFF -DCORVANELLE_BENCH=OFF >/dev/null
cmake --build "$exact" -j "$jobs" --target corvanelle-render

work=$(mktemp -d /tmp/corvanelle-exact.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$release/bin/corvanelle_test_songs" "$work" 12 3

passed=0
failed=0
compare() {  # compare NAME [RENDER ARGS...]
  local name=$1
  shift
  "$release/bin/corvanelle-render" "$@" --out "$work/sse2.wav" --force >"$work/sse2.log"
  "$exact/bin/corvanelle-render" "$@" --out "$work/exact.wav" --force >"$work/exact.log"
  if cmp -s "$work/sse2.wav" "$work/exact.wav"; then
    passed=$((passed + 1))
    echo "ok - $name: identical bytes"
  else
    failed=$((failed + 1))
    echo "FAIL - $name: the exact-rounding build renders different bytes ($(cmp "$work/sse2.wav" "$work/exact.wav" | head -n1))"
  fi
}

for song in "$work"/test-*.song; do
  compare "$(basename "$song")" --song "$song"
done
compare "the embedded song"
echo "SSE2 build:           $(cat "$work/sse2.log")"
echo "exact-rounding build: $(cat "$work/exact.log")"
echo "exact-rounding: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
