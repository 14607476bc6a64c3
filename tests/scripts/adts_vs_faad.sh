#!/usr/bin/env bash
# quarrytone decode of ADTS files against the faad tool on the same library, bit
# for bit: faad writes nothing for the first AAC frame, our frame 0 is that
# frame's silence, so ours[n] = faad[n - one AAC frame] from the end of that
# frame on. Stereo AAC-LC at 44.1 and 48 kHz, and mono AAC-LC at 22.05 kHz,
# which both decoders play at 44.1 kHz with 2,048 frames per AAC frame.
set -euo pipefail
command -v faad >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"

# file, output frames per AAC frame
cases="s.aac 1024
s48.aac 1024
mono22.aac 2048"
names=$(echo "$cases" | cut -d' ' -f1)
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

while read -r name frame; do
    in="$fixtures/$name"
    faad -q -g -b 1 -f 2 -w "$in" >"$name.raw"
    "$QT_HOST" decode "$in" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" same "$name.wav" "$name.raw" --from "$frame" --shift "$frame"
done <<< "$cases"
echo "ok"
