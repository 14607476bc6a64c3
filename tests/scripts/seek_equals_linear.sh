#!/usr/bin/env bash
# A sample-exact seek followed by decodes equals the linear decode from the
# same frame, bit for bit, in MP3 (CBR and VBR: frame boundaries, the 576
# silent frames of frame 0, a restart with its ten-frame pre-roll, the last
# frame) and AAC (M4A and ADTS: the silent frame 0, frames 1 and 2 after it,
# the two-frame pre-roll, the last frame).
set -euo pipefail
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"

# file, then the seek targets; L is the last codec frame's start (the duration
# less one frame of the reader).
cases="cbr.mp3 0 1 575 576 1000 1152 11520 11521 L L+100
vbr.mp3 0 1 575 576 1000 1152 11520 11521 L L+100
s.m4a 0 1 1023 1024 2111 2112 5000 L
s.aac 0 1 1023 1024 2111 2112 5000 L"

names=$(echo "$cases" | cut -d' ' -f1)
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

while read -r name targets; do
    in="$fixtures/$name"
    # "..., 134784 frames = 3.056 s, 1152 frames per chunk, ..."
    line=$("$QT_HOST" decode "$in" "$name.linear.wav" 2>&1)
    duration=$(echo "$line" | sed -n 's/.* \([0-9]*\) frames = .*/\1/p')
    chunk=$(echo "$line" | sed -n 's/.* \([0-9]*\) frames per chunk.*/\1/p')
    [ -n "$duration" ] && [ -n "$chunk" ] || { echo "FAIL: $name: $line"; exit 1; }
    last=$((duration - chunk))
    for target in $targets; do
        k=${target//L/$last}
        k=$((k))
        "$QT_HOST" decode "$in" "$name.seek.wav" --seek "$k" 2>/dev/null
        "$PYTHON" "$check" rest "$name.seek.wav" "$name.linear.wav" "$k"
    done
done <<< "$cases"
echo "ok"
