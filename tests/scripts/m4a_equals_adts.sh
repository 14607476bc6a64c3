#!/usr/bin/env bash
# The frames of an M4A file give the same samples in every container: the M4A
# itself, the same M4A with "moov" first, and its frames copied into ADTS by
# ffmpeg (-c copy -f adts). At 22.05 kHz too, where both play at the file's
# rate with 1,024 frames per AAC frame.
set -euo pipefail
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" s.m4a s_faststart.m4a copy.aac \
    head22.m4a || exit $?

"$QT_HOST" decode "$fixtures/s.m4a" m4a.wav 2>/dev/null
for name in copy.aac s_faststart.m4a; do
    "$QT_HOST" decode "$fixtures/$name" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" rest "$name.wav" m4a.wav 0
done
"$PYTHON" "$check" tone m4a.wav 440 660

ffmpeg -nostdin -v error -i "$fixtures/head22.m4a" -c copy -f adts -y head22-copy.aac
packets=$(ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 \
    "$fixtures/head22.m4a")
"$QT_HOST" decode "$fixtures/head22.m4a" head22.wav 2>/dev/null
"$QT_HOST" decode head22-copy.aac head22-copy.wav 2>/dev/null
"$PYTHON" "$check" rest head22-copy.wav head22.wav 0
"$PYTHON" "$check" tone head22.wav 440 660 22050 $((packets * 1024))
echo "ok"
