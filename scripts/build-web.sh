#!/usr/bin/env bash
# Builds the web player into build/web/: the page and its scripts (web/) and
# the WebAssembly module with its loader, compiled by Emscripten from
# Debian's packages. Everything the page needs is in that folder; it fetches
# nothing from elsewhere.
#
# The song compiler runs at build time, so it comes from a native build: the
# directory in CORVANELLE_HOST_TOOLS_DIR if set, otherwise build/host/bin,
# built here when needed.
#   WEB_OUT_DIR     the page (default build/web)
#   WEB_BUILD_DIR   Emscripten's build directory (default build/web-cmake)
#   HOST_BUILD_DIR  native build directory (default build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=${WEB_OUT_DIR:-build/web}
web_build=${WEB_BUILD_DIR:-build/web-cmake}
host_dir=${HOST_BUILD_DIR:-build/host}

if ! command -v emcmake >/dev/null; then
  echo "build-web.sh: emcmake not found; install the emscripten package (scripts/install-deps.sh)" >&2
  exit 1
fi
# Debian's Emscripten runs its optimiser with node, which needs Debian's node
# modules; this node does not look there by itself.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

host_tools=${CORVANELLE_HOST_TOOLS_DIR:-}
if [ -z "$host_tools" ]; then
  echo "== Native build of the song compiler in $host_dir"
  cmake -S . -B "$host_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANELLE_TESTS=OFF -DCORVANELLE_BENCH=OFF \
    -DCORVANELLE_PGO=OFF >/dev/null
  cmake --build "$host_dir" -j "$jobs" --target corvanelle-song
  host_tools=$host_dir/bin
fi
host_tools=$(cd "$host_tools" && pwd)

echo "== WebAssembly build in $web_build"
emcmake cmake -S . -B "$web_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANELLE_TESTS=OFF \
  -DCORVANELLE_BENCH=OFF -DCORVANELLE_HOST_TOOLS_DIR="$host_tools" >/dev/null
cmake --build "$web_build" -j "$jobs" --target corvanelle_web

mkdir -p "$out"
cp web/index.html web/player.css web/player.js web/render-worker.js web/playback-worklet.js "$out/"
cp "$web_build/bin/corvanelle.js" "$web_build/bin/corvanelle.wasm" "$out/"
echo "built $out: corvanelle.wasm $(stat -c %s "$out/corvanelle.wasm") bytes, corvanelle.js $(stat -c %s "$out/corvanelle.js") bytes"

# The module loads and answers in node too (this node needs its own fetch off
# to load a module from a file).
node --no-experimental-fetch -e '
  const factory = require(process.argv[1]);
  factory({ onProgress() {}, onFrames() {} }).then((m) => {
    if (m._corvanelle_load() !== 0) throw new Error("the embedded song does not load");
    const name = m.UTF8ToString(m._corvanelle_text(9));
    if (name !== "zembrot-Corvanelle.wav") throw new Error("unexpected file name " + name);
    console.log("module check: " + (m._corvanelle_total_frames() >>> 0) + " frames, " + name);
  });' "$PWD/$out/corvanelle.js"
