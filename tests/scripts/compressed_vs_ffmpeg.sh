#!/usr/bin/env bash
# quarrytone decode of MP3 and AAC files against ffmpeg's own decoders: aligned
# by cross-correlation (ffmpeg trims the encoder delay, we do not), at least
# 50 dB SNR, and the 440 Hz tone on the left and 660 Hz on the right (swapped
# channels or frames off by one fail).
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"

names="cbr.mp3 vbr.mp3 crc.mp3 r32.mp3 r48.mp3 mp3in.wav s.m4a s.aac s_faststart.m4a s48.m4a s48.aac video.mp4"
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

for name in $names; do
    in="$fixtures/$name"
    ffmpeg -nostdin -v error -i "$in" -f s16le -ac 2 -y "$name.raw"
    "$QT_HOST" decode "$in" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" close "$name.wav" "$name.raw" 50
    "$PYTHON" "$check" tone "$name.wav" 440 660
done
echo "ok"
