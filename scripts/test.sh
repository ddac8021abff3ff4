#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the native
# tests in a Release build, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests that use threads under
# ThreadSanitizer, a minute of fuzzing per fuzz target, then the suites in
# scripts/test.d/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== Release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== Sanitizer build and tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANELLE_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -L native

echo "== ThreadSanitizer build and the tests that use threads"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANELLE_TSAN=ON
cmake --build build/tsan -j "$jobs" --target corvanelle_thread_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

echo "== Fuzzing: every fuzz target for a minute from its stored seeds"
scripts/fuzz.sh --ci 60

for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $(basename "$suite")"
  bash "$suite"
done
echo "all test suites passed"
