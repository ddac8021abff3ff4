#!/usr/bin/env bash
# The exact-rounding build (CORVANELLE_EXACT_ROUNDING: round-to-nearest
# hardware computing the rendering arithmetic exactly, as the WebAssembly
# player does) must render byte for byte what the SSE2 build renders: the
# embedded song and a set of random test songs that reach every node type
# with extreme values. The embedded song, by far the longest render, renders
# with the exact-rounding build in the background while the test songs are
# compared. Prints both render speeds for the embedded song and the suite's
# time.
#   RELEASE_BUILD_DIR   SSE2 build (default build/release)
#   EXACT_BUILD_DIR     exact-rounding build (default build/exact)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
started=$SECONDS
release=${RELEASE_BUILD_DIR:-build/release}
exact=${EXACT_BUILD_DIR:-build/exact}

scripts/install-deps.sh
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$release" -j "$jobs" --target corvanelle-render corvanelle_test_songs
cmake -S . -B "$exact" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANELLE_EXACT_ROUNDING=ON \
  -DCORVANELLE_TESTS=OFF -DCORVANELLE_BENCH=OFF >/dev/null
cmake --build "$exact" -j "$jobs" --target corvanelle-render

work=$(mktemp -d /tmp/corvanelle-exact.XXXXXX)
embedded=""
cleanup() {
  [ -n "$embedded" ] && kill "$embedded" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$exact/bin/corvanelle-render" --out "$work/embedded-exact.wav" >"$work/embedded-exact.log" &
embedded=$!
"$release/bin/corvanelle_test_songs" "$work" 12 3

passed=0
failed=0
verdict() {  # verdict NAME SSE2.wav EXACT.wav
  if cmp -s "$2" "$3"; then
    passed=$((passed + 1))
    echo "ok - $1: identical bytes"
  else
    failed=$((failed + 1))
    echo "FAIL - $1: the exact-rounding build renders different bytes ($(cmp "$2" "$3" | head -n1))"
  fi
}

for song in "$work"/test-*.song; do
  "$release/bin/corvanelle-render" --song "$song" --out "$work/sse2.wav" --force >/dev/null
  "$exact/bin/corvanelle-render" --song "$song" --out "$work/exact.wav" --force >/dev/null
  verdict "$(basename "$song")" "$work/sse2.wav" "$work/exact.wav"
done
"$release/bin/corvanelle-render" --out "$work/embedded-sse2.wav" >"$work/embedded-sse2.log"
status=0
wait "$embedded" || status=$?
embedded=""
if [ "$status" -ne 0 ]; then
  failed=$((failed + 1))
  echo "FAIL - the embedded song: the exact-rounding build exits with status $status"
else
  verdict "the embedded song" "$work/embedded-sse2.wav" "$work/embedded-exact.wav"
fi
echo "SSE2 build:           $(cat "$work/embedded-sse2.log")"
echo "exact-rounding build: $(cat "$work/embedded-exact.log")"
echo "exact-rounding: $passed passed, $failed failed; the suite took $((SECONDS - started)) s"
[ "$failed" -eq 0 ]
