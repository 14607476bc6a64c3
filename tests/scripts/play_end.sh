#!/usr/bin/env bash
# quarrytone play and its stop rules: without --seconds a run ends by itself
# once the output has been silent for 1 s, and OUT holds the source's frames
# within one block; a silence of a second or more inside a source ends the run
# there, a shorter one is written as heard; --seconds 1 writes 48000 frames; a
# missing file and a text file named .wav fail with the decoder's code and text
# on one line, write no OUT and exit 1.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf tmp ./*.wav ./*.log
mkdir tmp
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
fixtures="$QT_TEST_TMP_DIR/fixtures"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" lr48.wav || exit $?

fail() { echo "play_end: $*" >&2; exit 1; }

frames() {  # frames of a WAV file
    "$PYTHON" -c "import sys; sys.path.insert(0, '$QT_SOURCE_DIR/tests/scripts'); import wav_float; \
print(len(wav_float.read(sys.argv[1])[2]))" "$1"
}

one_line() {  # LOG: exactly one line
    [ "$(wc -l <"$1")" -eq 1 ] || fail "$1: expected one line, got: $(cat "$1")"
}

# The whole file: 144000 frames; the run stops on its own.
"$QT_HOST" play "$fixtures/lr48.wav" whole.wav --pace 8 2>whole.log || fail "play failed: $(cat whole.log)"
one_line whole.log
grep -Eq '^.*lr48\.wav -> whole\.wav: first audio [0-9.]+ ms after "open", [0-9]+ frames written .*, 0 gaps$' \
    whole.log || fail "unexpected summary: $(cat whole.log)"
n=$(frames whole.wav)
[ "$n" -ge $((144000 - 512)) ] && [ "$n" -le $((144000 + 512)) ] || fail "whole.wav has $n frames, not 144000 +- 512"
grep -q "$n frames written" whole.log || fail "the summary does not give the $n frames written"

# --seconds 1: exactly 48000 frames, with other blocks and rates as well.
for args in "--seconds 1" "--seconds 1 --block 64" "--seconds 1 --block 1000" "--seconds 0.5 --rate 44100"; do
    # shellcheck disable=SC2086
    "$QT_HOST" play "$fixtures/lr48.wav" second.wav --pace 8 $args 2>second.log || fail "$args: $(cat second.log)"
    one_line second.log
    n=$(frames second.wav)
    want=48000
    [ "$args" = "--seconds 0.5 --rate 44100" ] && want=22050
    [ "$n" -eq "$want" ] || fail "$args wrote $n frames, not $want"
done

# Silence inside a source: 1.2 s ends the run, 0.4 s is written as it was heard.
sox -D -n -r 48000 -c 2 -b 16 tone.wav synth 0.8 sine 1000 sine 1500
sox -D -n -r 48000 -c 2 -b 16 long_gap.wav synth 1.2 sine 0 vol 0
sox -D -n -r 48000 -c 2 -b 16 short_gap.wav synth 0.4 sine 0 vol 0
sox tone.wav long_gap.wav tone.wav gap_long.wav
sox tone.wav short_gap.wav tone.wav gap_short.wav
"$QT_HOST" play gap_long.wav out_long.wav --pace 8 2>long.log || fail "$(cat long.log)"
"$QT_HOST" play gap_short.wav out_short.wav --pace 8 2>short.log || fail "$(cat short.log)"
n=$(frames out_long.wav)
[ "$n" -ge $((38400 - 512)) ] && [ "$n" -le $((38400 + 512)) ] || fail "a 1.2 s silence: $n frames, not 0.8 s"
n=$(frames out_short.wav)
[ "$n" -ge $((96000 - 512)) ] && [ "$n" -le $((96000 + 512)) ] || fail "a 0.4 s silence: $n frames, not 2.0 s"
# The host cannot tell a silence of the source from a late block: the 0.4 s are
# counted as gaps, 37 blocks of 512 give or take one.
grep -Eq ", 3[678] gaps \(silent blocks between sounding ones: lower --pace\)$" short.log ||
    fail "the silent blocks inside are not counted as gaps: $(cat short.log)"

# Sources that fail: one line with the decoder's code and text, no OUT, exit 1.
{ for i in $(seq 40); do echo "This is a text file, not audio: line $i"; done; } >text.wav
for source in missing.wav text.wav; do
    rm -f bad.wav
    status=0
    "$QT_HOST" play "$source" bad.wav --pace 8 2>bad.log || status=$?
    [ "$status" -eq 1 ] || fail "$source: exit $status"
    one_line bad.log
    case "$source" in
        missing.wav) grep -qx "quarrytone: missing.wav: 1006 File open error." bad.log ;;
        text.wav) grep -qx "quarrytone: text.wav: 1005 Unknown file format." bad.log ;;
    esac || fail "$source: $(cat bad.log)"
    [ ! -e bad.wav ] || fail "$source: OUT was written"
done
ls -A | grep -q 'quarrytone-' && fail "temporary output left behind: $(ls -A)"
[ -z "$(ls -A tmp)" ] || fail "temporary folders left behind: $(ls -A tmp)"
echo "play_end: ok"
