#!/usr/bin/env bash
# quarrytone decode as a user meets its failures: one line with the decoder's
# status code and text, exit 1, and no OUT (nor a temporary file) left behind;
# a malformed command line exits 2.
set -euo pipefail
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf out && mkdir out
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$QT_TEST_TMP_DIR/fixtures" layer2.mp3 sox_s16_stereo.wav ||
    exit $?
mp3="$QT_TEST_TMP_DIR/fixtures/layer2.mp3"
wav="$QT_TEST_TMP_DIR/fixtures/sox_s16_stereo.wav"
failures=0

expect() {  # expected-exit expected-stderr-text command...
    local want_status="$1" want_text="$2"
    shift 2
    local status=0
    "$@" >stdout.txt 2>stderr.txt || status=$?
    if [ "$status" != "$want_status" ]; then
        echo "FAIL: $* exited $status, expected $want_status: $(cat stderr.txt)"
        failures=$((failures + 1))
    elif ! grep -qF -- "$want_text" stderr.txt; then
        echo "FAIL: $* said '$(cat stderr.txt)', expected '$want_text'"
        failures=$((failures + 1))
    elif [ "$want_status" != 0 ] && [ "$(wc -l <stderr.txt)" != 1 ]; then
        echo "FAIL: $* printed more than one line: $(cat stderr.txt)"
        failures=$((failures + 1))
    fi
}

expect 1 "quarrytone: $mp3: 1005 Unknown file format." "$QT_HOST" decode "$mp3" out/a.wav
expect 1 "quarrytone: missing.wav: 1006 File open error." "$QT_HOST" decode missing.wav out/b.wav
expect 1 "1006 File open error." "$QT_HOST" decode out out/c.wav
expect 1 "does not exist" "$QT_HOST" decode "$wav" no-such-folder/d.wav
expect 1 "16-bit WAV" "$QT_HOST" decode "$wav" out/e.flac
expect 2 "unknown option '--bogus'" "$QT_HOST" decode "$wav" out/f.wav --bogus
expect 2 "decode needs IN" "$QT_HOST" decode
expect 2 "decode needs IN" "$QT_HOST" decode "$wav" out/g.wav extra
expect 2 "--seek needs a value" "$QT_HOST" decode "$wav" out/h.wav --seek
expect 2 "--chunk expects" "$QT_HOST" decode "$wav" out/i.wav --chunk 0
expect 2 "--sound expects" "$QT_HOST" decode "$wav" out/j.wav --sound=loud
expect 2 "belong to decode" "$QT_HOST" nodes --seek 5
if [ -n "$(ls -A out)" ]; then
    echo "FAIL: files left behind: $(ls -A out)"
    failures=$((failures + 1))
fi

# --sound takes its value only with '=': the next word stays an operand.
expect 0 "sound from frame" "$QT_HOST" decode "$wav" --sound out/k.wav
[ -f out/k.wav ] || { echo "FAIL: --sound swallowed OUT"; failures=$((failures + 1)); }
# Without OUT nothing is written, and the properties are told.
expect 0 "44100 Hz, 22050 frames = 0.500 s, 1024 frames per chunk, nothing written" "$QT_HOST" decode "$wav"

[ "$failures" = 0 ] && echo "ok"
exit "$failures"
