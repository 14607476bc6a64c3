#!/usr/bin/env bash
# quarrytone decode of MP3 files (CBR without and with the LAME tag, VBR, CRC,
# mono, 32 and 48 kHz) against the mpg123 tool on the same library: bit for bit
# with the same length, from frame 576 on (our frame 0 starts with 576 silent
# frames; mpg123 decodes them), gapless trimming off on both sides.
set -euo pipefail
command -v mpg123 >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
names="cbr.mp3 cbr_t.mp3 vbr.mp3 crc.mp3 mono.mp3 r32.mp3 r48.mp3"
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"

for name in $names; do
    in="$fixtures/$name"
    mpg123 -q --no-gapless --no-infoframe --stereo -e s16 -s "$in" >"$name.raw"
    "$QT_HOST" decode "$in" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" same "$name.wav" "$name.raw" --from 576
done
echo "ok"
