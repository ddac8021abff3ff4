#!/usr/bin/env bash
# End-to-end test of corvanelle-song play and audition through an ALSA device
# that writes the frames it is given to a file: the captured frames equal the
# rendered range, and a change to a watched source starts the range again
# with the new version (a bad change leaves the last good one playing). With
# "keys", plays in a real terminal (a private tmux server) and quits with q.
#
# usage: song_play_test.sh BIN_DIR FIXTURE_DIR [keys]
set -euo pipefail

bin=$(cd "${1:?usage: song_play_test.sh BIN_DIR FIXTURE_DIR [keys]}" && pwd)
fixtures=$(cd "${2:?usage: song_play_test.sh BIN_DIR FIXTURE_DIR [keys]}" && pwd)
mode=${3:-capture}
work=$(mktemp -d)
player=""
socket="corvanelle-play-$$"
cleanup() {
  [ -n "$player" ] && kill "$player" 2> /dev/null || true
  [ "$mode" = keys ] && tmux -L "$socket" kill-server 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/play.log" ] && { echo "--- play's output:"; cat "$work/play.log"; }
  exit 1
}
pass() { echo "ok: $*"; }

cat > "$work/asound.conf" << CONF
pcm.!default {
  type file
  slave.pcm "null"
  file "$work/captured.raw"
  format "raw"
}
pcm.null {
  type null
}
CONF
export ALSA_CONFIG_PATH="$work/asound.conf"

# A four-bar song at 120 beats per minute: a bar is 88,200 frames.
song() {
  cat << SONG
tempo 120
length 4 bars
instrument tone channel 1 {
  env = Envelope(attack: 0.05, decay: 0.2, sustain: 0.5, release: 0.1, gain: VoiceParameter(0.4) velocity) voice
  out = VoiceOutput(UnisonOscillator(width: 1, amplitude: 1) saw keytrack, env, AliveGate(env))
}
score {
  1:1 ch 1 C4 2
  2:1 ch 1 $1 2
  2:3 ch 1 G4 1
  3:1 ch 1 C5 2
}
SONG
}
# reference NOTE: bars 2 and 3 of the song as corvanelle-render writes them.
reference() {
  song "$1" > "$work/ref.cvsong"
  "$bin/corvanelle-song" compile "$work/ref.cvsong" -o "$work/ref.song"
  rm -f "$work/ref.wav"
  "$bin/corvanelle-render" --song "$work/ref.song" --from 2 --to 3 --out "$work/ref.wav" > /dev/null
  tail -c +45 "$work/ref.wav" > "$work/ref.raw"
}
# wait_capture SECONDS: until the captured frames equal the reference.
wait_capture() {
  local deadline=$((SECONDS + $1))
  until cmp -s "$work/captured.raw" "$work/ref.raw"; do
    [ $SECONDS -lt $deadline ] || fail "the captured frames are not the reference after $1 s"
    sleep 0.2
  done
}

if [ "$mode" = keys ]; then
  command -v tmux > /dev/null || fail "tmux is missing (scripts/install-deps.sh installs it)"
  song E4 > "$work/song.cvsong"
  tmux -L "$socket" -f /dev/null new-session -d -s play -x 100 -y 20 -c "$work" \
    -e "ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH" "bash --norc --noprofile"
  tmux -L "$socket" send-keys -t play "PS1='$ '; '$bin/corvanelle-song' play song.cvsong --from 2 --watch; echo EXIT=\$?" Enter
  screen() { tmux -L "$socket" capture-pane -p -t play; }
  wait_for() {
    local deadline=$((SECONDS + $1))
    until screen | grep -qF -- "$2"; do
      [ $SECONDS -lt $deadline ] || { screen; fail "no '$2' on the screen after $1 s"; }
      sleep 0.2
    done
  }
  wait_for 30 "playing song.cvsong from bar 2  (space: pause, r: again, q: quit)"
  wait_for 30 "sounding"
  wait_for 30 "at the end; waiting for the sources to change (q quits)"
  pass "play shows where it is and waits for changes at the end"
  tmux -L "$socket" send-keys -t play q
  wait_for 10 "EXIT=0"
  screen | grep -qF "waiting for the sources" && fail "the status line stays after q"
  pass "q quits and clears the status line"
  exit 0
fi

# 1. The captured frames are bars 2 and 3 of the rendered song.
song E4 > "$work/song.cvsong"
reference E4
"$bin/corvanelle-song" play "$work/song.cvsong" --from 2 --to 3 < /dev/null > "$work/play.log" 2>&1 ||
  fail "play exited with $?"
cmp "$work/captured.raw" "$work/ref.raw" || fail "the captured frames differ from bars 2-3 of the render"
[ "$(stat -c %s "$work/captured.raw")" -eq $((2 * 88200 * 8)) ] || fail "the capture is not two bars long"
grep -qF "playing $work/song.cvsong from bar 2" "$work/play.log" || fail "play did not say what it plays"
pass "play --from 2 --to 3 plays exactly those bars of the render"

# 2. --watch: a change starts the same bars again with the new version; a
#    bad change is reported and changes nothing.
rm -f "$work/captured.raw"
"$bin/corvanelle-song" play "$work/song.cvsong" --from 2 --to 3 --watch < /dev/null > "$work/play.log" 2>&1 &
player=$!
wait_capture 60
sleep 0.5
echo "this is not a statement" >> "$work/song.cvsong"
deadline=$((SECONDS + 30))
until grep -qF "the last good version plays on" "$work/play.log"; do
  [ $SECONDS -lt $deadline ] || fail "a bad change was not reported"
  sleep 0.2
done
grep -qF "song.cvsong:13:1: error: unknown statement 'this'" "$work/play.log" || fail "the compile error was not shown"
kill -0 "$player" 2> /dev/null || fail "play ended after a bad change"
pass "a bad change shows its error and the last good version plays on"
song D4 > "$work/song.cvsong"
reference D4
wait_capture 60
grep -qF "compiled again; playing from bar 2" "$work/play.log" || fail "the new version was not announced"
kill -TERM "$player"
wait "$player" || fail "play ended with status $? on SIGTERM"
player=""
pass "a change to the watched source plays bars 2-3 of the new version"

# 3. audition plays what it writes with --out.
"$bin/corvanelle-song" audition "$fixtures/pluck.cvsong" --out "$work/pluck.wav" > /dev/null
rm -f "$work/captured.raw"
"$bin/corvanelle-song" audition "$fixtures/pluck.cvsong" > /dev/null
cmp -i 44:0 "$work/pluck.wav" "$work/captured.raw" || fail "audition played other frames than it writes"
pass "audition plays the frames it writes with --out"
echo "song play: all end-to-end checks passed"
