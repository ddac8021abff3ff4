#!/usr/bin/env bash
# Interrupted writes of every command-line tool that writes a file: a size
# limit (ulimit -f), a full disk (a small tmpfs in a private mount
# namespace), a kill at a random point of the run, and two writers of one new
# name. Afterwards the real name holds nothing, the previous file or the
# whole new file, never part of one; a size limit and a full disk are
# reported as such, with the previous file kept.
#
# usage: interrupted_writes_test.sh BIN_DIR SONG_SOURCE
set -euo pipefail

bin=$(cd "${1:?usage: interrupted_writes_test.sh BIN_DIR SONG_SOURCE}" && pwd)
song_source=${2:?usage: interrupted_writes_test.sh BIN_DIR SONG_SOURCE}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

# A song that renders in a moment into a 16 MB WAV file.
printf 'tempo 100\nlength 2000000 frames\noutput = Add(0.25, 0.5)\n' > "$work/short.cvsong"
"$bin/corvanelle-song" compile "$work/short.cvsong" -o "$work/short.song"
# The full song's file, whose source text is over 100 kB.
"$bin/corvanelle-song" compile "$song_source" -o "$work/full.song"

# The writers: a name, whether it replaces an existing file, and the command
# with OUT for the file it writes.
writers=(
  "render|keep|$bin/corvanelle-render --song $work/short.song --out OUT"
  "render --force|replace|$bin/corvanelle-render --song $work/short.song --out OUT --force"
  "song compile|replace|$bin/corvanelle-song compile $song_source -o OUT"
  "song dump|replace|$bin/corvanelle-song dump $work/full.song -o OUT"
  "song audition|keep|$bin/corvanelle-song audition $here/../songtool/pluck.cvsong --out OUT"
  "song import|keep|$bin/corvanelle-song import $here/../../docs/midi-example.mid -o OUT"
)
if [ -x "$bin/corvanelle-meter" ]; then
  writers+=("meter --out|keep|$bin/corvanelle-meter --render --song $work/short.song --out OUT")
  writers+=("meter --out --force|replace|$bin/corvanelle-meter --render --song $work/short.song --out OUT --force")
fi

# run_writer COMMAND OUT: runs the writer onto OUT; its messages go to $work/err.
run_writer() { ${1//OUT/$2} > /dev/null 2> "$work/err"; }

previous="the previous take"
# check_after WHAT MODE OUT REFERENCE ALLOW_WHOLE: the state of OUT's folder.
check_after() {
  local what=$1 mode=$2 out=$3 reference=$4 allow_whole=$5
  local dir name
  dir=$(dirname "$out")
  name=$(basename "$out")
  if [ "$allow_whole" = yes ] && [ -e "$out" ] && cmp -s "$out" "$reference"; then
    :
  elif [ "$mode" = replace ]; then
    [ "$(head -c 100 "$out" 2> /dev/null | tr -d '\0')" = "$previous" ] && [ "$(stat -c %s "$out")" -eq ${#previous} ] ||
      fail "$what: the previous file is not untouched"
  else
    [ ! -e "$out" ] || fail "$what: a file was left under the real name"
  fi
  # Only a killed writer may leave its temporary file, named as one.
  local other
  for other in "$dir"/* "$dir"/.[!.]*; do
    [ -e "$other" ] || continue
    case $(basename "$other") in
      "$name" | filler) ;;
      ".$name.partial-"*) [ "$allow_whole" = yes ] || fail "$what: $(basename "$other") left behind" ;;
      *) fail "$what: unexpected file $(basename "$other")" ;;
    esac
  done
}

# The disk-full case runs in a private mount namespace on a small tmpfs that
# a filler file makes full.
have_tmpfs=no
mkdir -p "$work/probe"
if unshare --map-root-user --mount mount -t tmpfs -o size=16k tmpfs "$work/probe" 2> /dev/null; then
  have_tmpfs=yes
else
  echo "skipped: full disk (no private tmpfs can be mounted here)"
fi

for writer in "${writers[@]}"; do
  IFS='|' read -r label mode command <<< "$writer"
  failed_before=$failed
  rm -rf "$work/out"
  mkdir -p "$work/out"
  run_writer "$command" "$work/out/reference" || { fail "$label: the plain write failed: $(cat "$work/err")"; continue; }
  reference=$work/out/reference

  # begin CASE: a fresh folder holding the previous file for replacing writers.
  begin() {
    rm -rf "$work/case"
    mkdir -p "$work/case"
    [ "$mode" = keep ] || printf '%s' "$previous" > "$work/case/$1"
  }

  # Size limit: 1 kB, smaller than every output.
  begin out.file
  if (ulimit -f 1 && run_writer "$command" "$work/case/out.file"); then
    fail "$label, size limit: succeeded"
  else
    grep -q "File too large" "$work/err" || fail "$label, size limit: message is '$(cat "$work/err")'"
  fi
  check_after "$label, size limit" "$mode" "$work/case/out.file" "$reference" no

  # Full disk: the writer runs on a tmpfs that the filler has filled.
  if [ $have_tmpfs = yes ]; then
    begin out.file
    export -f run_writer check_after fail
    export work previous
    if ! unshare --map-root-user --mount bash -c '
      set -u
      failed=0
      mount -t tmpfs -o size=64k tmpfs "$work/case" || exit 2
      [ "$0" = keep ] || printf "%s" "$previous" > "$work/case/out.file"
      head -c 1048576 /dev/zero > "$work/case/filler" 2> /dev/null || true
      if run_writer "$1" "$work/case/out.file"; then fail "$2, full disk: succeeded"; fi
      grep -q "No space left on device" "$work/err" || fail "$2, full disk: message is \"$(cat "$work/err")\""
      check_after "$2, full disk" "$0" "$work/case/out.file" "$3" no
      exit $failed' "$mode" "$command" "$label" "$reference"; then
      fail "$label, full disk"
    fi
  fi

  # Killed at a random point: of the whole run, or once the temporary file
  # has appeared (the run takes about took_ms).
  begin out.file
  start=$(date +%s%N)
  run_writer "$command" "$work/case/out.file" || true
  took_ms=$((($(date +%s%N) - start) / 1000000 + 1))
  for round in 1 2 3 4; do
    begin out.file
    delay_ms=$((RANDOM % took_ms))
    ${command//OUT/$work/case/out.file} > /dev/null 2>&1 &
    pid=$!
    if [ $round -gt 2 ]; then
      delay_ms=$((delay_ms / 4))
      while kill -0 $pid 2> /dev/null && ! compgen -G "$work/case/.out.file.partial-*" > /dev/null; do :; done
    fi
    sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
    kill -KILL $pid 2> /dev/null || true
    wait $pid 2> /dev/null || true
    check_after "$label, killed (round $round, $delay_ms of $took_ms ms)" "$mode" "$work/case/out.file" \
      "$reference" yes
  done

  # Two writers of one new name at once.
  rm -rf "$work/case"
  mkdir -p "$work/case"
  ${command//OUT/$work/case/out.file} > /dev/null 2> "$work/err1" &
  first=$!
  ${command//OUT/$work/case/out.file} > /dev/null 2> "$work/err2" &
  second=$!
  status1=0 status2=0
  wait $first || status1=$?
  wait $second || status2=$?
  cmp -s "$work/case/out.file" "$reference" || fail "$label, two writers: the file is not whole"
  [ "$(ls -A "$work/case")" = out.file ] || fail "$label, two writers: left $(ls -A "$work/case" | tr '\n' ' ')"
  if [ "$mode" = keep ]; then
    # One wins; the other says the file exists.
    if [ $((status1 == 0)) -eq $((status2 == 0)) ]; then
      fail "$label, two writers: exit statuses $status1 and $status2"
    elif ! cat "$work/err1" "$work/err2" | grep -q "exists already"; then
      fail "$label, two writers: the loser says '$(cat "$work/err1" "$work/err2")'"
    fi
  elif [ $status1 -ne 0 ] || [ $status2 -ne 0 ]; then
    fail "$label, two writers: exit statuses $status1 and $status2 (both replace)"
  fi
  [ $failed -ne $failed_before ] || echo "ok: $label"
done

if [ $failed -ne 0 ]; then
  echo "interrupted writes: $failed failure(s)"
  exit 1
fi
echo "interrupted writes: all passed"
