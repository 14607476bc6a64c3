#!/usr/bin/env bash
# quarrytone decode of HLS streams served on 127.0.0.1 by the HLS tests' python
# server, at their edges, against ffmpeg's decode (hls_edges_vs_ffmpeg.py):
# - clicks in the first 40 ms of AAC (44.1 and 48 kHz) and MP3 in TS, and of
#   each part of a stream whose codec changes twice: every click where ffmpeg
#   has it;
# - raw MP3 segments (each behind an ID3 tag and an Info frame) and raw ADTS
#   segments at 44.1 and 48 kHz: one lag across every boundary, the audio there
#   as ffmpeg's, no 5 ms window 3 dB low;
# - AAC at 8, 16, 22.05 and 24 kHz with a full and a padded last frame: the
#   clicks in place against ffmpeg's untrimmed decode, its length, and the tone
#   to the last source sample.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare hls_starts hls_raw hls_low
mkdir root
for set in hls_starts hls_raw hls_low; do cp -r "$fixtures/$set" "root/$set"; done
hls_serve "{\"root\": \"$PWD/root\"}"
check="$PYTHON $QT_SOURCE_DIR/tests/scripts/hls_edges_vs_ffmpeg.py"
failures=0

# ours.raw: quarrytone's decode of $1; false (with its messages) when it fails.
decode() {
    rm -f ours.wav ours.raw
    timeout 600 "$QT_HOST" decode "hls://$base/$1" ours.wav 2> decode.txt || { cat decode.txt; return 1; }
    ffmpeg -nostdin -v error -i ours.wav -f s16le -ac 2 -ar 48000 -y ours.raw
}
# $2.raw: ffmpeg's decode of $1.
reference() {
    timeout 600 ffmpeg -nostdin -v error -i "$base/$1" -f s16le -ac 2 -ar 48000 -y "$2.raw"
}
# The listed start of each segment after the first, in seconds.
boundaries() {
    awk -F'[:,]' '/^#EXTINF/ { t += $2; print t }' "root/$1" | head -n -1 | paste -sd,
}
# Output frames of ffmpeg's decode of $1.raw.
frames_of() { echo $(($(stat -c %s "$1.raw") / 4)); }

for part in aac44 aac48 mp3; do
    echo "== hls_starts/$part"
    reference "hls_starts/$part/index.m3u8" ref
    if ! decode "hls_starts/$part/index.m3u8" || ! $check clicks ours.raw ref.raw; then
        echo "FAIL hls_starts/$part"; failures=$((failures + 1))
    fi
done

echo "== hls_starts/change"
for part in aac44 mp3 aac48; do reference "hls_starts/$part/two.m3u8" "$part"; done
at="0,$(frames_of aac44),$(($(frames_of aac44) + $(frames_of mp3)))"
if ! decode "hls_starts/change/index.m3u8" || ! $check clicks ours.raw aac44.raw,mp3.raw,aac48.raw --at "$at"; then
    echo "FAIL hls_starts/change"; failures=$((failures + 1))
fi

for part in mp3_44 mp3_48 adts_44 adts_48; do
    echo "== hls_raw/$part"
    reference "hls_raw/$part/index.m3u8" ref
    if ! decode "hls_raw/$part/index.m3u8" || ! $check seams ours.raw ref.raw "$(boundaries "hls_raw/$part/index.m3u8")"; then
        echo "FAIL hls_raw/$part"; failures=$((failures + 1))
    fi
done

for rate in 8000 16000 22050 24000; do
    for kind in full padded; do
        echo "== hls_low/r${rate}_$kind"
        reference "hls_low/r${rate}_$kind/index.m3u8" ref
        if ! decode "hls_low/r${rate}_$kind/index.m3u8" || ! $check low ours.raw ref.raw; then
            echo "FAIL hls_low/r${rate}_$kind"; failures=$((failures + 1))
        fi
    done
done

hls_tmp_is_empty || failures=$((failures + 1))
[ "$failures" = 0 ]
