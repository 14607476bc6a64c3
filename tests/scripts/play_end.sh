#!/usr/bin/env bash
# quarrytone play and where a run ends, at --pace 0 (each block as soon as the
# player has read what it needs, so nothing depends on the machine's load):
# - without --seconds a run ends at the end of the track, and OUT holds the
#   source from its first frame to its last: a 3 s file, a click track whose
#   clicks are 1 s of digital silence apart, and a tone with 5 s of digital
#   silence in the middle all come out at the source's length within one
#   block, every frame after the 64-frame fade-in and before the one at the
#   end exactly the source's;
# - --seconds 1 writes 48000 frames (22050 at --rate 44100 for 0.5 s), also
#   with other blocks;
# - the summary line gives the first audio, the frames written and the audio
#   that was not ready in time (0 ms);
# - a missing file and a text file named .wav fail with the decoder's code and
#   text on one line, write no OUT and exit 1.
set -euo pipefail
command -v sox >/dev/null || exit 77
"$PYTHON" -c "import numpy" 2>/dev/null || exit 77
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

# A click track: 6 clicks of 10 ms, each followed by 1 s of digital silence.
sox -D -n -r 48000 -c 2 -b 16 click.wav synth 0.01 sine 1000 vol 0.8 pad 0 1 repeat 5
# A tone, 5 s of digital silence, the tone again.
sox -D -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 1000 sine 1500 vol 0.5
sox -D -n -r 48000 -c 2 -b 16 gap.wav synth 5 sine 0 vol 0
sox tone.wav gap.wav tone.wav break.wav

# The whole of each source, to the end of its track: its length within one
# block, and exactly its samples x 3.0518509e-05 between the fades.
for source in "$fixtures/lr48.wav" click.wav break.wav; do
    name=$(basename "$source" .wav)
    "$QT_HOST" play "$source" "$name.out.wav" --pace 0 2>"$name.log" || fail "$source: $(cat "$name.log")"
    one_line "$name.log"
    grep -Eq "^.*$name\\.wav -> $name\\.out\\.wav: first audio [0-9.]+ ms after \"open\", [0-9]+ frames written \\(.* at 48000 Hz\\), 0 ms of audio not ready in time$" \
        "$name.log" || fail "unexpected summary: $(cat "$name.log")"
    n=$(frames "$name.out.wav")
    grep -q " $n frames written" "$name.log" || fail "the summary does not give the $n frames written: $(cat "$name.log")"
done
"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" "$fixtures/lr48.wav" click.wav break.wav <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import wav_float

failures = 0
for source in sys.argv[2:]:
    name = source.rsplit("/", 1)[-1][:-4]
    ok, out, src, first = wav_float.compare_played(f"{name}.out.wav", source)
    print(f"{'ok     ' if ok else 'FAILED '} {name}: {out} frames for {src}"
          + (f", first difference at frame {first}" if first is not None else ""))
    failures += not ok
sys.exit(failures)
PY

# --seconds: exactly that much, with other blocks and rates as well.
for args in "--seconds 1" "--seconds 1 --block 64" "--seconds 1 --block 1000" "--seconds 1 --block 16384" \
    "--seconds 0.5 --rate 44100"; do
    # shellcheck disable=SC2086
    "$QT_HOST" play "$fixtures/lr48.wav" second.wav --pace 0 $args 2>second.log || fail "$args: $(cat second.log)"
    one_line second.log
    n=$(frames second.wav)
    want=48000
    [ "$args" = "--seconds 0.5 --rate 44100" ] && want=22050
    [ "$n" -eq "$want" ] || fail "$args wrote $n frames, not $want"
done

# Sources that fail: one line with the decoder's code and text, no OUT, exit 1.
{ for i in $(seq 40); do echo "This is a text file, not audio: line $i"; done; } >text.wav
for source in missing.wav text.wav; do
    rm -f bad.wav
    status=0
    "$QT_HOST" play "$source" bad.wav 2>bad.log || status=$?
    [ "$status" -eq 1 ] || fail "$source: exit $status"
    one_line bad.log
    case "$source" in
        missing.wav) grep -qx "quarrytone: missing.wav: 1006 File open error." bad.log ;;
        text.wav) grep -qx "quarrytone: text.wav: 1005 Unknown file format." bad.log ;;
    esac || fail "$source: $(cat bad.log)"
    [ ! -e bad.wav ] || fail "$source: OUT was written"
done
if ls -A | grep -q 'quarrytone-'; then fail "temporary output left behind: $(ls -A)"; fi
[ -z "$(ls -A tmp)" ] || fail "temporary folders left behind: $(ls -A tmp)"
echo "play_end: ok"
