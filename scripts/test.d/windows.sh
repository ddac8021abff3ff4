#!/usr/bin/env bash
# End-to-end tests of the Windows player under Wine on a virtual X display.
# Cross-builds the player and the Win32 test driver (tests/win32/), which
# drives the player as a user would, and compares the WAV files it writes
# with corvanelle-render's for the same embedded song. Playback goes to an
# ALSA "null" device from a private configuration, so no sound card is
# needed. Leaves a screenshot of the window in the cross build directory.
#   RELEASE_BUILD_DIR   native build (default build/release)
#   WINDOWS_BUILD_DIR   cross build (default build/windows)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=$(nproc)
release=$root/${RELEASE_BUILD_DIR:-build/release}
windows=$root/${WINDOWS_BUILD_DIR:-build/windows}

scripts/install-deps.sh

# The native release build provides the host tools and the reference renderer.
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$release" -j "$jobs"
CORVANELLE_HOST_TOOLS_DIR=$release/bin WINDOWS_BUILD_DIR=$windows scripts/build-windows.sh

work=$(mktemp -d /tmp/corvanelle-wine.XXXXXX)
xvfb_pid=""
cleanup() {
  mountpoint -q "$work/small" 2>/dev/null && umount "$work/small"
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# A private home for the ALSA configuration: the default device discards
# what it is given, at the pace Wine feeds it.
mkdir -p "$work/home" "$work/home-no-device" "$work/run" "$work/out"
printf 'pcm.!default { type null }\n' >"$work/home/.asoundrc"
printf 'pcm.!default { type hw card 99 }\nctl.!default { type hw card 99 }\n' >"$work/home-no-device/.asoundrc"
export HOME=$work/home WINEPREFIX=$work/prefix DISPLAY=":$display" WINEDEBUG=-all
# No Mono or Gecko: the player needs neither, and there is no network.
export WINEDLLOVERRIDES="mscoree,mshtml="

echo "== Wine prefix"
wine wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
wineserver -w

cp "$windows/bin/corvanelle.exe" "$windows/bin/player_driver.exe" "$windows/bin/file_output_check.exe" \
  "$windows/bin/text_format_check.exe" "$work/run/"
cd "$work/run"
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

failed=0
# Each scenario gets at most 5 minutes, and all of them together 13, so that
# a hanging player cannot use up the whole test run.
deadline=$((SECONDS + 780))
time_left() {
  local left=$((deadline - SECONDS))
  [ "$left" -gt 300 ] && left=300
  [ "$left" -lt 1 ] && left=1
  echo "$left"
}
run() {
  echo "== $*"
  # The driver prints one line per check; Wine's own notes go elsewhere.
  if ! timeout "$(time_left)" wine player_driver.exe "${player:-corvanelle.exe}" "$@" 2>>"$work/wine.log"; then
    failed=$((failed + 1))
    echo "FAIL - scenario $1"
  fi
}
same_file() {
  if cmp -s "$1" "$2"; then
    echo "ok - $3"
  else
    failed=$((failed + 1))
    echo "FAIL - $3"
  fi
}

"$release/bin/corvanelle-render" --out "$work/reference.wav" >/dev/null

echo "== file output"
mkdir -p "$work/files"
if ! timeout 120 wine file_output_check.exe "$(winpath "$work/files")" 2>>"$work/wine.log"; then
  failed=$((failed + 1))
  echo "FAIL - file output"
fi

echo "== text format"
if ! timeout 60 wine text_format_check.exe 2>>"$work/wine.log"; then
  failed=$((failed + 1))
  echo "FAIL - text format"
fi

# The window, in a virtual desktop of Wine's so that it gets its title bar
# without a window manager, with a screenshot while the driver holds it.
echo "== window"
timeout "$(time_left)" wine explorer /desktop=corvanelle,640x400 player_driver.exe corvanelle.exe window --hold 5 \
  >"$work/window.log" 2>>"$work/wine.log" &
driver=$!
for _ in $(seq 6000); do
  grep -q "^holding" "$work/window.log" && break
  kill -0 $driver 2>/dev/null || break
  sleep 0.1
done
if grep -q "^holding" "$work/window.log" && command -v import >/dev/null; then
  import -window root -crop 640x400+0+0 "$windows/screenshot-windows.png" &&
    echo "screenshot: $windows/screenshot-windows.png"
fi
wait $driver || true
grep -v "^holding" "$work/window.log" || true
if grep -q "^FAIL" "$work/window.log" || ! grep -q "^window: [0-9]* passed, 0 failed" "$work/window.log"; then
  failed=$((failed + 1))
  echo "FAIL - scenario window"
fi

run save "$(winpath "$work/out/new.wav")"
same_file "$work/out/new.wav" "$work/reference.wav" "F7 writes the same file as corvanelle-render"

printf 'not a wav file\n' >"$work/out/existing.wav"
cp "$work/out/existing.wav" "$work/existing.before"
run save-existing "$(winpath "$work/out/existing.wav")"
same_file "$work/out/existing.wav" "$work/existing.before" "an existing file is left untouched"

# A write that runs out of room, on a file system too small for the file,
# where one can be mounted.
mkdir -p "$work/small"
if mount -t tmpfs -o size=64k tmpfs "$work/small" 2>/dev/null; then
  run save-no-room "$(winpath "$work/small/full.wav")"
  if [ -n "$(ls -A "$work/small")" ]; then
    failed=$((failed + 1))
    echo "FAIL - a write that runs out of room leaves no file: $(ls -A "$work/small" | tr '\n' ' ')"
  else
    echo "ok - a write that runs out of room leaves no file"
  fi
  umount "$work/small"
else
  echo "skipped - save-no-room: no small file system can be mounted here"
fi

# Killed while it writes: the name holds nothing or the whole file, and
# only a temporary file named as one may be left.
mkdir -p "$work/killed"
run save-killed "$(winpath "$work/killed/killed.wav")"
if [ -e "$work/killed/killed.wav" ] && ! cmp -s "$work/killed/killed.wav" "$work/reference.wav"; then
  failed=$((failed + 1))
  echo "FAIL - a killed write leaves a partial file under the real name"
elif ls -A "$work/killed" | grep -qv -e '^killed\.wav$' -e '^\.killed\.wav\.partial-'; then
  failed=$((failed + 1))
  echo "FAIL - a killed write leaves $(ls -A "$work/killed" | tr '\n' ' ')"
else
  echo "ok - a killed write leaves no partial file under the real name ($(ls -A "$work/killed" | tr '\n' ' '))"
fi

run save-queued "$(winpath "$work/out/queued.wav")"
same_file "$work/out/queued.wav" "$work/reference.wav" "a queued write gives the same file"

run close-queued "$(winpath "$work/out/closed.wav")"
if [ -e "$work/out/closed.wav" ]; then
  failed=$((failed + 1))
  echo "FAIL - closing with a queued write leaves no file"
fi

run play
run play-late
HOME=$work/home-no-device run play-no-device

# A player whose packed song has one byte changed, halfway into its coded
# stream.
packed=$windows/data/corvanelle.song.packed
hex() { od -An -v -tx1 "$@" | tr -d ' \n'; }
exe_hex=$(hex corvanelle.exe)
before=${exe_hex%%"$(hex -N 32 "$packed")"*}
if [ ${#before} -eq ${#exe_hex} ] || [ $((${#before} % 2)) -ne 0 ]; then
  failed=$((failed + 1))
  echo "FAIL - the packed song is not found in corvanelle.exe"
else
  at=$((${#before} / 2 + $(stat -c %s "$packed") / 2))
  cp corvanelle.exe damaged.exe
  byte=$(hex -j "$at" -N 1 corvanelle.exe)
  printf "\\x$(printf %02x $((0x$byte ^ 0x5a)))" | dd of=damaged.exe bs=1 seek="$at" conv=notrunc status=none
  player=damaged.exe run damaged-song
fi

# The player with its song must stay within 128 KiB.
size=$(stat -c %s "$windows/bin/corvanelle.exe")
limit=131072
if [ "$size" -le "$limit" ]; then
  echo "ok - corvanelle.exe is $size bytes, within $limit"
else
  failed=$((failed + 1))
  echo "FAIL - corvanelle.exe is $size bytes, more than $limit (the linker's map: $windows/shell/win32/corvanelle.map)"
fi
if [ "$failed" -ne 0 ]; then
  echo "windows: $failed scenario(s) or comparison(s) failed"
  exit 1
fi
echo "windows: all scenarios passed"
