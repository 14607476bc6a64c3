#!/usr/bin/env bash
# quarrytone decode over the WAV, AIFF and AIFC fixtures made by sox and ffmpeg,
# against ffmpeg's own decode: 16-bit files byte for byte, 24-bit, 32-bit and
# float files within 2 LSB; a seek gives the full decode from that frame, and
# the frames asked per call do not change the output.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"

# name, mono, largest difference from ffmpeg in LSB
cases="sox_s16_stereo.wav 0 0
sox_s16_mono.wav 1 0
sox_s24_stereo.wav 0 2
sox_s32_stereo.wav 0 2
sox_f32_stereo.wav 0 2
ffmpeg_f32_stereo.wav 0 2
sox_s16_stereo.aiff 0 0
sox_s24_stereo.aiff 0 2
sox_s32_stereo.aiff 0 2
sox_s24_mono.aiff 1 2
sox_none.aifc 0 0
ffmpeg_sowt.aifc 0 0"

names=$(echo "$cases" | cut -d' ' -f1)
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

compare() {  # ours.wav reference.raw tolerance [first frame]
    "$PYTHON" - "$@" <<'PY'
import array, sys, wave
ours_path, ref_path, tolerance = sys.argv[1], sys.argv[2], int(sys.argv[3])
first = int(sys.argv[4]) if len(sys.argv) > 4 else 0
with wave.open(ours_path) as w:
    if (w.getnchannels(), w.getsampwidth()) != (2, 2):
        sys.exit(f"{ours_path}: {w.getnchannels()} channels of {w.getsampwidth()} bytes, not 16-bit stereo")
    ours = array.array("h", w.readframes(w.getnframes()))
ref = array.array("h", open(ref_path, "rb").read())[2 * first:]
if len(ours) != len(ref):
    sys.exit(f"{ours_path}: {len(ours) // 2} frames, ffmpeg {len(ref) // 2}")
worst = max((abs(a - b) for a, b in zip(ours, ref)), default=0)
if worst > tolerance:
    sys.exit(f"{ours_path}: differs from ffmpeg by up to {worst} LSB (allowed {tolerance})")
print(f"{ours_path}: {len(ours) // 2} frames, largest difference {worst} LSB")
PY
}

while read -r name mono tolerance; do
    in="$fixtures/$name"
    layout=(-ac 2)
    [ "$mono" = 1 ] && layout=(-af "pan=stereo|c0=c0|c1=c0")
    ffmpeg -nostdin -v error -i "$in" "${layout[@]}" -f s16le -y "$name.raw"
    "$QT_HOST" decode "$in" "$name.ours.wav"
    compare "$name.ours.wav" "$name.raw" "$tolerance"
done <<< "$cases"

# A seek is sample-exact; the frames asked per call change nothing.
in="$fixtures/sox_s24_stereo.wav"
"$QT_HOST" decode "$in" seek.wav --seek 12345
compare seek.wav sox_s24_stereo.wav.raw 2 12345
"$QT_HOST" decode "$in" chunk1.wav --chunk 1
"$QT_HOST" decode "$in" chunk100000.wav --chunk 100000
cmp chunk1.wav chunk100000.wav
cmp chunk1.wav sox_s24_stereo.wav.ours.wav
echo "ok"
