#!/usr/bin/env bash
# Cross-builds the Windows player with mingw-w64:
# build/windows/bin/corvanelle.exe (and the Win32 test driver).
#
# Build-time tools (the song compiler and packer) must run on this machine, so
# they come from a native build: the directory in CORVANELLE_HOST_TOOLS_DIR if set,
# otherwise build/host/bin, configured and built here when needed.
#   WINDOWS_BUILD_DIR   cross build directory (default build/windows)
#   HOST_BUILD_DIR      native build directory (default build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
windows_dir=${WINDOWS_BUILD_DIR:-build/windows}
host_dir=${HOST_BUILD_DIR:-build/host}

if ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "build-windows.sh: x86_64-w64-mingw32-g++ not found; install the mingw-w64 package" >&2
  exit 1
fi

host_tools=${CORVANELLE_HOST_TOOLS_DIR:-}
if [ -z "$host_tools" ]; then
  echo "== Native build of the host tools in $host_dir"
  cmake -S . -B "$host_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANELLE_TESTS=OFF -DCORVANELLE_BENCH=OFF \
    -DCORVANELLE_PGO=OFF
  cmake --build "$host_dir" -j "$jobs" --target corvanelle-song corvanelle-pack
  host_tools=$host_dir/bin
fi
host_tools=$(cd "$host_tools" && pwd)

echo "== Cross build in $windows_dir"
cmake -S . -B "$windows_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCORVANELLE_HOST_TOOLS_DIR="$host_tools"
cmake --build "$windows_dir" -j "$jobs"

exe=$windows_dir/bin/corvanelle.exe
echo "built $exe: $(stat -c %s "$exe") bytes"
# Where the bytes go, by section (.text code, .rdata constants and the
# song, .pdata/.xdata unwind tables, .idata imports); the linker's map
# ($windows_dir/shell/win32/corvanelle.map) names every contributor.
sections=""
while read -r _ name size _; do
  if [[ $name == .* && $name != .bss ]]; then sections+="${sections:+, }$name $((16#$size))"; fi
done < <(x86_64-w64-mingw32-objdump -h "$exe")
echo "sections: $sections"
