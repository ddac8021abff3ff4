#!/usr/bin/env bash
# End-to-end test of the terminal player: runs bin/corvanelle in a real
# terminal (a private tmux server), types at it and reads the screen.
# Checks the screen texts, F7 writing the same file as corvanelle-render,
# the refusal to replace an existing file, Escape cancelling the prompt, the
# plain message without an audio device, a write over the size limit failing
# with the failure text and no file, and F6 playing every frame through
# an ALSA file device into a raw capture equal to the rendered frames.
#
# usage: linux_player_test.sh BIN_DIR
set -euo pipefail

bin=$(cd "${1:?usage: linux_player_test.sh BIN_DIR}" && pwd)
command -v tmux > /dev/null || { echo "FAIL: tmux is missing (scripts/install-deps.sh installs it)"; exit 1; }
work=$(mktemp -d)
socket="corvanelle-e2e-$$-0"
starts=0
export TERM=${TERM:-xterm}
[ "$TERM" = dumb ] && export TERM=xterm
# Rendering the whole song happens several times; its end may take a while.
long_wait=${CORVANELLE_E2E_WAIT:-900}

tmx() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  tmx kill-server 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

screen() { tmx capture-pane -p -t e2e; }
status_line() { screen | sed -n 24p | sed 's/^ *//; s/ *$//'; }
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  screen || true
  exit 1
}
pass() { echo "ok: $*"; }

# wait_for SECONDS PATTERN: until the screen shows the fixed text PATTERN.
wait_for() {
  local deadline=$((SECONDS + $1))
  while ! screen | grep -qF -- "$2"; do
    [ $SECONDS -lt $deadline ] || fail "no '$2' on the screen after $1 s"
    sleep 0.2
  done
}
# wait_status SECONDS TEXT: until the status line is exactly TEXT.
wait_status() {
  local deadline=$((SECONDS + $1))
  while [ "$(status_line)" != "$2" ]; do
    [ $SECONDS -lt $deadline ] || fail "status is not '$2' after $1 s"
    sleep 0.2
  done
}
# Gives the player time to handle a key before the screen is read.
settle() { sleep 0.5; }

# start_player DIR ALSA_CONFIG [SHELL_COMMAND]: a shell in DIR that runs
# SHELL_COMMAND, then the player, and then prints the player's exit status.
start_player() {
  tmx kill-server 2> /dev/null || true
  # A fresh server for every start: a new session must never reach a server
  # that is still shutting down.
  starts=$((starts + 1))
  socket="corvanelle-e2e-$$-$starts"
  tmx new-session -d -s e2e -x 80 -y 24 -c "$1" -e "ALSA_CONFIG_PATH=$2" "bash --norc --noprofile"
  tmx send-keys -t e2e "PS1='$ '; ${3:-} '$bin/corvanelle'; echo EXIT=\$?" Enter
  wait_for 60 "Precalculating..."
}
# quit_with KEY: the key ends the program and the shell's screen comes back.
quit_with() {
  tmx send-keys -t e2e "$1"
  wait_for 10 "EXIT=0"
  if screen | grep -qF -e "Precalculating" -e "Rendering ["; then fail "the player's screen stays after $1"; fi
  pass "$1 ends the program and restores the terminal"
}
render_done() { wait_for "$long_wait" "100%"; screen | grep -q "Rendering .*100%" || fail "rendering bar not at 100%"; }

# ALSA set-ups: none at all, and a device that writes raw frames to a file.
printf '# no devices\n' > "$work/no-audio.conf"
cat > "$work/file-audio.conf" << CONF
pcm.!default {
  type file
  slave.pcm "null"
  file "$work/play/captured.raw"
  format "raw"
}
pcm.null {
  type null
}
CONF
mkdir -p "$work/save" "$work/exists" "$work/play"

"$bin/corvanelle-render" --out "$work/reference.wav" > /dev/null
wav_bytes=$(stat -c %s "$work/reference.wav")
song_bytes=$((wav_bytes - 44 - 22050 * 8))

# 1. The screen, Escape cancelling the prompt, F7 writing a new file.
start_player "$work/save" "$work/file-audio.conf"
for text in "Corvanelle" "~~ by zembrot" "https://corvanelle.example/" "released @ Vorlund 2019" \
  "- Press F6 to play" "- Press F7 to write .WAV file" "Rendering [" "Playback  ["; do
  screen | grep -qF -- "$text" || fail "the screen lacks '$text'"
done
[ "$(status_line)" = "Precalculating..." ] || fail "the first status is not 'Precalculating...'"
pass "start-up screen"
tmx send-keys -t e2e F7
wait_for 10 "Save WAV as: zembrot-Corvanelle.wav"
tmx send-keys -t e2e Escape
wait_status 10 "Precalculating..."
settle
[ -z "$(ls "$work/save")" ] || fail "a cancelled prompt wrote a file"
pass "Escape cancels the prompt"
tmx send-keys -t e2e F7
wait_for 10 "Save WAV as: zembrot-Corvanelle.wav"
tmx send-keys -t e2e C-u "new take.wav" Enter
wait_status "$long_wait" "WAV writing complete."
cmp "$work/save/new take.wav" "$work/reference.wav" || fail "the written file differs from corvanelle-render's"
pass "F7 writes the file corvanelle-render writes"
tmx send-keys -t e2e F6
settle
[ "$(status_line)" = "WAV writing complete." ] || fail "F6 after a write changed the status"
tmx send-keys -t e2e F7
settle
screen | grep -qF "Save WAV as" && fail "F7 after a write asked again"
pass "F6 and F7 are ignored after a write"
render_done
quit_with C-c

# 2. No audio device: a plain message, and F7 still works; an existing file
#    is not replaced.
printf 'keep' > "$work/exists/zembrot-Corvanelle.wav"
start_player "$work/exists" "$work/no-audio.conf"
tmx send-keys -t e2e F6
wait_status 10 "Still precalculating..."
wait_for 30 "No audio output - cannot play:"
pass "no audio device: $(status_line)"
tmx send-keys -t e2e F7
wait_for 10 "Save WAV as: zembrot-Corvanelle.wav"
tmx send-keys -t e2e Enter
wait_status "$long_wait" "WAV Writing failed :("
[ "$(cat "$work/exists/zembrot-Corvanelle.wav")" = keep ] || fail "the existing file was changed"
pass "an existing file is not replaced"
tmx send-keys -t e2e F7
settle
screen | grep -qF "Save WAV as" && fail "F7 after a failed write asked again"
quit_with q

# 3. A size limit (ulimit -f) smaller than the file: the write fails with
#    the failure text, the player goes on, and no file is left.
mkdir -p "$work/limit"
start_player "$work/limit" "$work/no-audio.conf" "ulimit -f 1000;"
tmx send-keys -t e2e F7
wait_for 10 "Save WAV as: zembrot-Corvanelle.wav"
tmx send-keys -t e2e Enter
deadline=$((SECONDS + long_wait))
until [ "$(status_line)" = "WAV Writing failed :(" ]; do
  screen | grep -q "EXIT=" && fail "the player ended while it wrote over the size limit"
  [ $SECONDS -lt $deadline ] || fail "status is not 'WAV Writing failed :(' after $long_wait s"
  sleep 0.2
done
settle
[ -z "$(ls -A "$work/limit")" ] || fail "a write over the size limit left $(ls -A "$work/limit")"
pass "a size limit fails the write and leaves no file"
quit_with q

# 4. F6 plays every frame of the song, and only rendered frames.
start_player "$work/play" "$work/file-audio.conf"
tmx send-keys -t e2e F6
wait_status 10 "Still precalculating..."
wait_status 30 "Playing..."
tmx send-keys -t e2e F7
settle
screen | grep -qF "Save WAV as" && fail "F7 during playback asked for a name"
wait_for "$long_wait" "Playback  [##"
deadline=$((SECONDS + long_wait))
until screen | grep -q "Playback .*100%"; do
  [ $SECONDS -lt $deadline ] || fail "the playback bar did not reach 100%"
  sleep 0.5
done
settle
captured=$(stat -c %s "$work/play/captured.raw")
[ "$captured" -eq "$song_bytes" ] || fail "captured $captured bytes, the song is $song_bytes"
cmp -i 44:0 -n "$song_bytes" "$work/reference.wav" "$work/play/captured.raw" ||
  fail "the played frames differ from the rendered ones"
pass "F6 plays exactly the rendered frames ($((song_bytes / 8)) frames)"
quit_with Escape

echo "linux player: all end-to-end checks passed"
