#!/usr/bin/env bash
# quarrytone decode of ADTS files against the faad tool on the same library, bit
# for bit: faad writes nothing for the first AAC frame, our frame 0 is that
# frame's silence, so ours[n] = faad[n - one AAC frame] from the end of that
# frame on. Stereo AAC-LC at 44.1 and 48 kHz.
# At 24 kHz and below faad plays AAC-LC at twice its rate, as it would implicit
# SBR (2,048 frames per AAC frame, 962 of them late, the last 962 never
# written), and we play it at its own rate: mono AAC-LC at 22.05 and 8 kHz
# against ffmpeg's decode (untrimmed, as ADTS is) at lag 0 with at least 40 dB
# SNR, the file's rate, 1,024 frames per AAC frame, and the tone.
set -euo pipefail
command -v faad >/dev/null || exit 77
command -v ffmpeg >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"

"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" s.aac s48.aac mono22.aac head8m.aac ||
    exit $?

for name in s.aac s48.aac; do
    in="$fixtures/$name"
    faad -q -g -b 1 -f 2 -w "$in" >"$name.raw"
    "$QT_HOST" decode "$in" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" same "$name.wav" "$name.raw" --from 1024 --shift 1024
done

# file, rate, AAC frames (ffprobe's packets)
while read -r name rate; do
    in="$fixtures/$name"
    packets=$(ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 "$in")
    ffmpeg -nostdin -v error -i "$in" -af 'pan=stereo|c0=c0|c1=c0' -f s16le -y "$name.ffmpeg.raw"
    "$QT_HOST" decode "$in" "$name.wav" 2>/dev/null
    "$PYTHON" "$check" close "$name.wav" "$name.ffmpeg.raw" 40 --lag 0
    "$PYTHON" "$check" tone "$name.wav" 440 440 "$rate" $((packets * 1024))
    faad -q -g -b 1 -f 2 -w "$in" >"$name.faad.raw"
    faad_frames=$(($(stat -c %s "$name.faad.raw") / 4))
    [ "$faad_frames" -eq $(((packets - 1) * 2048)) ] ||
        { echo "$name: faad wrote $faad_frames frames, not twice the rate" >&2; exit 1; }
done <<'CASES'
mono22.aac 22050
head8m.aac 8000
CASES
echo "ok"
