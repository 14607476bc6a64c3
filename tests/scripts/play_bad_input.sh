#!/usr/bin/env bash
# The host's bad input around play: malformed command lines exit 2 with one
# line (a --block longer than the player node can fill among them); render of
# a source node, a missing OUT folder and sources that fail exit 1 with one
# line and leave no OUT (nor a temporary one) behind: a FIFO and /dev/zero are
# refused, files the player refuses fail with its code and text, silent files
# with "no audio"; the temporary folder of every command is gone afterwards,
# and a link put into it is removed without being followed.
set -euo pipefail
command -v sox >/dev/null || exit 77
[ -x "${PYTHON:-}" ] || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf -- ./* ./.[!.]* 2>/dev/null || true
mkdir tmp
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
fixtures="$QT_TEST_TMP_DIR/fixtures"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" lr48.wav short300.wav || exit $?
lr48="$fixtures/lr48.wav"
source "$QT_SOURCE_DIR/tests/scripts/play_support.bash"

fail() { echo "play_bad_input: $*" >&2; exit 1; }

# run EXPECTED_STATUS EXPECTED_LINE_REGEX ARGS...: one stderr line, nothing on
# stdout, no OUT, no temporaries, no temporary folder.
run() {
    local want="$1" pattern="$2"
    shift 2
    local status=0
    timeout 600 "$QT_HOST" "$@" >out.log 2>err.log || status=$?
    [ "$status" -eq "$want" ] || fail "$*: exit $status, not $want: $(cat err.log)"
    [ ! -s out.log ] || fail "$*: printed on stdout: $(cat out.log)"
    [ "$(wc -l <err.log)" -eq 1 ] || fail "$*: expected one line on stderr, got: $(cat err.log)"
    grep -Eq -- "^quarrytone: $pattern" err.log || fail "$*: unexpected message: $(cat err.log)"
    [ ! -e out.wav ] || fail "$*: OUT was written"
    if ls -A | grep -q '\.quarrytone-'; then fail "$*: temporary output left: $(ls -A)"; fi
    [ -z "$(ls -A tmp)" ] || fail "$*: temporary folder left: $(ls -A tmp)"
}

# Malformed command lines.
run 2 "unknown option '--speed'" play "$lr48" out.wav --speed 2
run 2 "--block expects at least 64 frames for play, got 63" play "$lr48" out.wav --block 63
run 2 "--block expects" play "$lr48" out.wav --block 0
for value in 0 -1 abc 0.0 nan inf ""; do
    run 2 "--seconds expects a number of seconds above 0" play "$lr48" out.wav --seconds "$value"
done
# 0 is a pace: each block as soon as the player has read what it needs.
for value in -1 -0.5 abc nan inf 1000.5 ""; do
    run 2 "--pace expects a factor \\(0: as fast as the player is ready\\) from 0 to 1000, got" \
        play "$lr48" out.wav --pace "$value"
done
# Blocks longer than the player node can always fill (one render step of
# 16384 frames, within the 7/8 s less 1 ms held ahead), in frames at --rate.
run 2 "--block 16385 is more than the player node can fill: at most 16384 frames at 48000 Hz" \
    play "$lr48" out.wav --block 16385
run 2 "--block 16385 is more than the player node can fill: at most 16384 frames at 44100 Hz" \
    play "$lr48" out.wav --rate 44100 --block 16385
run 2 "--block 6993 is more than the player node can fill: at most 6992 frames at 8000 Hz" \
    play "$lr48" out.wav --rate 8000 --block 6993
run 2 "--block 1048576 is more than the player node can fill" play "$lr48" out.wav --block 1048576
for value in 0 -48000 abc 4.41e4; do
    run 2 "--rate expects a sample rate in Hz" play "$lr48" out.wav --rate "$value"
done
run 2 "play needs SOURCE OUT.wav" play "$lr48"
run 2 "play needs SOURCE OUT.wav" play "$lr48" out.wav extra.wav
run 2 "--seconds, --rate and --pace belong to play" render Filter "$lr48" out.wav --pace 2
run 2 "--set belongs to render" play "$lr48" out.wav --set a=1

# A source node cannot be rendered.
run 1 "AdvancedAudioPlayer is a source node: use quarrytone play$" render AdvancedAudioPlayer "$lr48" out.wav
run 1 "QuantizedAudioPlayer is a source node: use quarrytone play$" render Filter,QuantizedAudioPlayer "$lr48" out.wav

# OUT in a folder that does not exist.
run 1 "cannot write 'nowhere/out.wav': folder 'nowhere' does not exist$" play "$lr48" nowhere/out.wav --pace 8

# Sources that fail, as the decoder reports them (FIFOs and devices at once).
mkfifo fifo.wav
: >empty.wav
mkdir folder.wav
head -c 20000 /dev/urandom >random.mp3
{ for i in $(seq 40); do echo "This is a text file, not audio: line $i"; done; } >text.wav
run 1 "missing.wav: 1006 File open error.$" play missing.wav out.wav --pace 8
run 1 "folder.wav: 1006 File open error.$" play folder.wav out.wav --pace 8
run 1 ": 1006 File open error.$" play "" out.wav --pace 8
# (Opened, either would block or read for ever: the run's guard would end it with 124.)
run 1 "fifo.wav: 1006 File open error.$" play fifo.wav out.wav --pace 8
run 1 "/dev/zero: 1006 File open error.$" play /dev/zero out.wav --pace 8
run 1 "empty.wav: 1008 File is too short.$" play empty.wav out.wav --pace 8
run 1 "random.mp3: 1005 Unknown file format.$" play random.mp3 out.wav --pace 8
run 1 "text.wav: 1005 Unknown file format.$" play text.wav out.wav --pace 8
# The decoder opens 300 frames, and a header without frames; the player
# refuses both (too short), which the host reads from the node's status at
# real time, without waiting for sound.
run 1 "$fixtures/short300.wav: 2000 File is too short\\.$" play "$fixtures/short300.wav" out.wav
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00\x00\xee\x02\x00\x04\x00\x10\x00data\x00\x00\x00\x00' >header44.wav
[ "$(stat -c %s header44.wav)" -eq 44 ] || fail "the 44-byte WAV has $(stat -c %s header44.wav) bytes"
run 1 "header44.wav: 2000 File is too short\\.$" play header44.wav out.wav
# Sources that are silent from start to end: through their first 10 s, or to
# their end.
sox -D -n -r 48000 -c 2 -b 16 silent.wav synth 12 sine 0 vol 0
run 1 "silent.wav: no audio within 10 s$" play silent.wav out.wav --pace 0
sox -D -n -r 48000 -c 2 -b 16 silent2.wav synth 2 sine 0 vol 0
run 1 "silent2.wav: no audio$" play silent2.wav out.wav --pace 0

# Every command's temporary folder goes; so does a link put into it while a
# play runs, without what it points to.
for command in nodes "info AdvancedAudioPlayer" "info Filter"; do
    # shellcheck disable=SC2086
    "$QT_HOST" $command >/dev/null
    [ -z "$(ls -A tmp)" ] || fail "$command left its temporary folder: $(ls -A tmp)"
done
# The play runs for as long as the test wants: its source comes over HTTP,
# and the server holds the rest of the body (the player waits for it at
# --pace 0) until the links are in.
mkdir -p outside/inner
echo keep >outside/inner/file
lr48_size=$(stat -c %s "$lr48")
play_serve held "{\"control\": true, \"connections\": [[{\"send\": \"$(play_head "$lr48_size" audio/wav)\"},
  {\"send_file\": \"$lr48\", \"length\": 65536}, {\"hold\": true},
  {\"send_file\": \"$lr48\", \"offset\": 65536}]]}"
"$QT_HOST" play "http://127.0.0.1:$port_held/lr48.wav" played.wav --pace 0 2>played.log &
host=$!
folder=""
playing() {
    folder=$(ls -d tmp/quarrytone-* 2>/dev/null | head -n 1 || true)
    [ -n "$folder" ] && [ -d "$folder/QuarrytoneAAP" ]
}
play_wait_for playing || { kill "$host"; fail "no temporary folder while playing"; }
ln -s "$QT_TEST_TMP_DIR/outside" "$folder/link"
ln -s "$QT_TEST_TMP_DIR/outside/inner" "$folder/QuarrytoneAAP/link"
mkdir "$folder/sub" && ln -s "$QT_TEST_TMP_DIR/outside/inner/file" "$folder/sub/file"
play_release "$control_held"
wait "$host" || fail "play failed: $(cat played.log)"
[ -z "$(ls -A tmp)" ] || fail "the temporary folder stayed: $(ls -AR tmp)"
[ "$(cat outside/inner/file)" = keep ] || fail "a link in the temporary folder was followed"

# A temporary folder that cannot be made: one line, exit 1.
status=0
TMPDIR="$QT_TEST_TMP_DIR/no/such/folder" "$QT_HOST" nodes >out.log 2>err.log || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <err.log)" -eq 1 ] || fail "an unusable TMPDIR: exit $status: $(cat err.log)"
grep -q "^quarrytone: cannot make a temporary folder in '$QT_TEST_TMP_DIR/no/such/folder'" err.log ||
    fail "an unusable TMPDIR: $(cat err.log)"
echo "play_bad_input: ok"
