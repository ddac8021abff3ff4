#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for SECONDS (default 60).
#
#   scripts/fuzz.sh [--ci] [SECONDS] [TARGET...]
#
# A fuzz target is a source fuzz/NAME_fuzz.cpp with a CMake target of the
# same name (fuzz/CMakeLists.txt) and a small stored seed corpus in
# fuzz/corpus/NAME_fuzz/; without TARGETs every one of them runs. Each run
# grows a working corpus in build/fuzz/corpus/TARGET from the seeds, kept
# between runs for long sessions. --ci starts every target from its stored
# seeds only and runs the targets side by side, one per core (scripts/test.sh
# does this). Inputs that fail land in build/fuzz/findings/TARGET/; the exit
# status is non-zero if any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=no
if [ "${1:-}" = --ci ]; then
  ci=yes
  shift
fi
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
jobs=$(nproc)
[ $ci = yes ] || jobs=1

build=build/fuzz
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCORVANELLE_FUZZ=ON -DCORVANELLE_SANITIZE=ON -DCORVANELLE_TESTS=OFF \
  -DCORVANELLE_BENCH=OFF > /dev/null
cmake --build $build -j "$(nproc)" --target "${targets[@]}"

# The engine recurses through the node graph once per node level.
ulimit -s unlimited 2> /dev/null || true

# run_target TARGET: one target's run; its report goes to build/fuzz/logs/TARGET.log.
run_target() {
  local target=$1
  local corpus=$build/corpus/$target findings=$build/findings/$target log=$build/logs/$target.log
  [ $ci = yes ] && rm -rf "$corpus"
  mkdir -p "$corpus" "$findings" "$build/logs"
  if [ -d "fuzz/corpus/$target" ]; then
    cp -n fuzz/corpus/"$target"/* "$corpus"/ 2> /dev/null || true
  else
    echo "$target: no stored seeds in fuzz/corpus/$target; starting from nothing" >&2
  fi
  "$build/bin/$target" "$corpus" -max_total_time="$seconds" -max_len=200000 -rss_limit_mb=4096 -timeout=60 \
    -artifact_prefix="$findings/" -print_final_stats=1 > "$log" 2>&1
}

# summary TARGET STATUS: one line of figures from the target's report.
summary() {
  local log=$build/logs/$1.log
  local runs cov corpus
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1)
  echo "$1: ${runs:-?} inputs in ${seconds} s, ${cov:-cov: ?}, ${corpus:-corp: ?} (exit status $2)"
}

failed=0
pids=()
names=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_target "$target" &
  pids+=($!)
  names+=("$target")
done
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  summary "${names[$i]}" $status
  if [ $status -ne 0 ]; then
    failed=$((failed + 1))
    tail -n 60 "$build/logs/${names[$i]}.log"
    ls "$build/findings/${names[$i]}"
  fi
done
[ $failed -eq 0 ] || { echo "fuzzing: $failed target(s) failed"; exit 1; }
