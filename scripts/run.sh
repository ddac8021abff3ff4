#!/usr/bin/env bash
# Installs what is missing, builds the Release build and starts the player on
# the embedded song.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/release --target corvanelle
exec build/release/bin/corvanelle
