#!/usr/bin/env bash
# End-to-end test of the web player in Debian's Chromium, headless, driven by
# playwright-core from npm (tests/web/, installed from its lock file; no
# browser is downloaded). Builds the page, serves it on localhost and checks
# F6 and F7 as a user would use them; the WAV download must be byte for byte
# what corvanelle-render writes. Prints the render speed in the browser and
# leaves a screenshot of the page in build/web-test/.
#   RELEASE_BUILD_DIR   native build (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
release=${RELEASE_BUILD_DIR:-build/release}
started=$SECONDS

scripts/install-deps.sh
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$release" -j "$jobs" --target corvanelle-render corvanelle-song
CORVANELLE_HOST_TOOLS_DIR=$release/bin scripts/build-web.sh
(cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)

work=$(mktemp -d /tmp/corvanelle-web.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$release/bin/corvanelle-render" --out "$work/reference.wav" >/dev/null
scripts/serve-web.sh 0 >"$work/server.log" 2>&1 &
server=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/server.log" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/server.log"; echo "web: the server did not start"; exit 1; }

mkdir -p build/web-test
status=0
node tests/web/web_test.mjs "$url" "$work/reference.wav" "$work" || status=$?
[ -f "$work/screenshot-web.png" ] && cp "$work/screenshot-web.png" build/web-test/ &&
  echo "screenshot: build/web-test/screenshot-web.png"
echo "corvanelle.wasm: $(stat -c %s build/web/corvanelle.wasm) bytes; web suite took $((SECONDS - started)) s"
exit "$status"
