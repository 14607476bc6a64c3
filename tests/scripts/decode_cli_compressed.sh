#!/usr/bin/env bash
# quarrytone decode and tags on compressed files as a user runs them: an MP3,
# an M4A and one stem of a four-stem file become WAV files that sox reads with
# the expected rate, length and tone; quarrytone tags prints the tags of a
# tagged MP3; a stem that the file does not have, or a bad --stem, fails.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf out && mkdir out
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" cbr.mp3 s.m4a stems.m4a \
    tagged_v24.mp3 lame_v1.mp3 || exit $?
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# file, options, rate, frames, left Hz, right Hz
while read -r name options rate frames left right; do
    in="$fixtures/$name"
    # shellcheck disable=SC2086
    "$QT_HOST" decode "$in" "out/$name.wav" $options 2>/dev/null || { fail "decode $name $options"; continue; }
    [ "$(soxi -r "out/$name.wav")" = "$rate" ] || fail "$name: sox reads $(soxi -r "out/$name.wav") Hz"
    [ "$(soxi -s "out/$name.wav")" = "$frames" ] || fail "$name: sox reads $(soxi -s "out/$name.wav") frames"
    "$PYTHON" "$check" tone "out/$name.wav" "$left" "$right" || fail "$name: tone"
done <<EOT
cbr.mp3 --chunk=4096 44100 134784 440 660
s.m4a --chunk=4096 44100 134144 440 660
stems.m4a --stem=2 44100 46080 440 440
EOT

tags() {  # file, then the lines expected in the output
    local in="$fixtures/$1"
    shift
    "$QT_HOST" tags "$in" >out/tags.txt 2>&1 || { fail "tags $in: $(cat out/tags.txt)"; return; }
    for want in "$@"; do
        grep -qxF -- "$want" out/tags.txt || fail "tags $in: no line '$want' in: $(tr '\n' '|' <out/tags.txt)"
    done
}
tags tagged_v24.mp3 "format: MP3 (format kind 0)" "rate: 44100 Hz" "title: Quarry Café" "artist: Stone Mason" \
    "album: Tests in Stone" "track: 5" "bpm: 120" "picture: 275 bytes" "stems: (none)"
tags lame_v1.mp3 "title: Quarry Title" "comment: hewn by lame" "track: 7" "picture: (none)"
tags cbr.mp3 "title: (none)" "duration: 134784 frames = 3.056 s"
stems_json=$(cd "$QT_SOURCE_DIR/tests/scripts" && "$PYTHON" -c 'import media_fixtures; print(media_fixtures.stems_text().decode())')
tags stems.m4a "format: AAC/MP4 (format kind 1)" "duration: 46080 frames = 1.045 s" "stems: $stems_json"

# Failures: one line, exit 1; malformed command lines exit 2.
expect() {  # expected-exit expected-stderr-text command...
    local want_status="$1" want_text="$2"
    shift 2
    local status=0
    "$@" >stdout.txt 2>stderr.txt || status=$?
    [ "$status" = "$want_status" ] || { fail "$* exited $status, expected $want_status: $(cat stderr.txt)"; return; }
    grep -qF -- "$want_text" stderr.txt || fail "$* said '$(cat stderr.txt)', expected '$want_text'"
}
expect 1 "1005 Unknown file format." "$QT_HOST" decode "$fixtures/stems.m4a" out/x.wav --stem 5
expect 2 "--stem expects" "$QT_HOST" decode "$fixtures/stems.m4a" out/x.wav --stem -1
expect 2 "tags needs IN" "$QT_HOST" tags
expect 2 "belong to decode" "$QT_HOST" tags "$fixtures/cbr.mp3" --stem 1
expect 1 "1006 File open error." "$QT_HOST" tags missing.mp3
[ -e out/x.wav ] && fail "a failed decode left out/x.wav"

[ "$failures" = 0 ] && echo "ok"
exit "$failures"
