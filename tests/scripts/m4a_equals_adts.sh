#!/usr/bin/env bash
# The frames of an M4A file give the same samples in every container: the M4A
# itself, the same M4A with "moov" first, and its frames copied into ADTS by
# ffmpeg (-c copy -f adts).
set -euo pipefail
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" s.m4a s_faststart.m4a copy.aac || exit $?

"$QT_HOST" decode "$fixtures/s.m4a" m4a.wav 2>/dev/null
for name in copy.aac s_faststart.m4a; do
    "$QT_HOST" decode "$fixtures/$name" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" rest "$name.wav" m4a.wav 0
done
"$PYTHON" "$check" tone m4a.wav 440 660
echo "ok"
