#!/usr/bin/env bash
# Serves the web player on this machine: builds build/web/ when it is missing
# or older than its sources, then serves it on localhost and prints the
# address. The page needs no cross-origin isolation; the server gives the
# module its WebAssembly type and asks browsers not to cache the files.
#   serve-web.sh [PORT]     (default 8000; 0 picks a free port)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8000}
out=${WEB_OUT_DIR:-build/web}

stale=0
if [ ! -f "$out/corvanelle.wasm" ] || [ ! -f "$out/index.html" ]; then
  stale=1
elif [ -n "$(find web engine nodes song shell data CMakeLists.txt cmake \
             -newer "$out/corvanelle.wasm" -type f -print -quit)" ]; then
  stale=1
fi
[ "$stale" -eq 0 ] || WEB_OUT_DIR=$out scripts/build-web.sh

exec python3 - "$out" "$port" <<'PY'
import functools, http.server, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript", ".html": "text/html; charset=utf-8",
                      ".css": "text/css"}

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        super().end_headers()

    def log_message(self, *args):
        pass

directory, port = sys.argv[1], int(sys.argv[2])
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=directory))
print(f"serving the player at http://127.0.0.1:{server.server_address[1]}/ (Ctrl-C stops)", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
PY
