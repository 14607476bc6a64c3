#!/usr/bin/env bash
# Each track of a four-stem file decodes on its own: quarrytone decode
# stems.m4a OUT.wav --stem K gives the tone of track K (220 + 110 K Hz in both
# channels: the mix at 220 Hz, the stems at 330 to 660 Hz), at 44.1 kHz and
# with the file's length.
set -euo pipefail
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" stems.m4a || exit $?

for k in 0 1 2 3 4; do
    "$QT_HOST" decode "$fixtures/stems.m4a" "stem$k.wav" --stem "$k" 2>/dev/null
    hz=$((220 + 110 * k))
    "$PYTHON" "$check" tone "stem$k.wav" "$hz" "$hz" 44100 46080
done
echo "ok"
