#!/usr/bin/env bash
# quarrytone tags and decode of MP4 files as ffmpeg writes them: an 88.2 kHz M4A
# (no rate in its sample entry) shows ffprobe's rate, and a file with chapters
# (a text track of two samples) or with a 5 fps video track shows the duration
# that decode writes, not that of its smallest track.
set -euo pipefail
command -v ffprobe >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf out && mkdir out
fixtures="$QT_TEST_TMP_DIR/fixtures"
names="r88.m4a chapters.m4a video5.mp4"
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for name in $names; do
    in="$fixtures/$name"
    "$QT_HOST" tags "$in" >"out/$name.tags" 2>&1 || { fail "tags $name: $(cat "out/$name.tags")"; continue; }
    # "..., 44100 Hz, 134144 frames = 3.042 s, ... frames written to ..."
    line=$("$QT_HOST" decode "$in" "out/$name.wav" 2>&1) || { fail "decode $name: $line"; continue; }
    rate=$(echo "$line" | sed -n 's/.*, \([0-9]*\) Hz, .*/\1/p')
    frames=$(echo "$line" | sed -n 's/.* \([0-9]*\) frames written.*/\1/p')
    probe=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of default=nw=1:nk=1 "$in")
    [ "$rate" = "$probe" ] || fail "$name: decode at $rate Hz, ffprobe $probe Hz"
    grep -qxF "rate: $probe Hz" "out/$name.tags" || fail "$name: tags: $(grep '^rate' "out/$name.tags"), ffprobe $probe Hz"
    grep -q "^duration: $frames frames = " "out/$name.tags" ||
        fail "$name: tags: $(grep '^duration' "out/$name.tags"), decode wrote $frames frames"
    echo "$name: $rate Hz, $frames frames"
done
[ "$failures" -eq 0 ] || exit 1
echo "ok"
