#!/usr/bin/env bash
# quarrytone decode of "hls://" sources served on 127.0.0.1 by the HLS tests'
# python server, against ffmpeg's decode of the same playlists (the reference
# check of hls_compare.py): AAC at 44.1 kHz, MP3, AES-128 with an explicit IV,
# and a master (its chosen variant, "HLS://" in capitals). Bad streams print the
# status text and exit 1: a page that is not a playlist ("Invalid HLS stream."),
# a master whose variants all fail ("Empty HLS stream."), no URL. Nothing is
# left in the temporary folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
sets="hls_aac44 hls_mp3 hls_key hls_master"
# shellcheck disable=SC2086
hls_prepare $sets

# The served root: the fixture folders, a master whose variants are missing.
mkdir root
for set in $sets; do cp -r "$fixtures/$set" "root/$set"; done
hls_steady_master root/hls_master/master.m3u8
printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\ngone0.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000\ngone1.m3u8\n' > root/none.m3u8
hls_serve "{\"root\": \"$PWD/root\", \"faults\": {\"/page.m3u8\": {\"html\": true}}}"
failures=0

# source playlist, reference playlist
while read -r source reference; do
    if ! timeout 600 "$QT_HOST" decode "$source" ours.wav 2> decode.txt ||
        ! grep -q "HLS (format kind 5), 48000 Hz" decode.txt; then
        echo "FAIL $source: $(cat decode.txt)"
        failures=$((failures + 1))
        continue
    fi
    echo "$source: $(cat decode.txt)"
    hls_check ours.wav "$reference" || { echo "FAIL $source"; failures=$((failures + 1)); }
done <<EOF2
hls://$base/hls_aac44/index.m3u8 $base/hls_aac44/index.m3u8
hls://$base/hls_mp3/index.m3u8 $base/hls_mp3/index.m3u8
hls://$base/hls_key/index.m3u8 $base/hls_key/index.m3u8
HLS://$base/hls_master/master.m3u8 $base/hls_master/v0.m3u8
EOF2

# source, expected text
while read -r source text; do
    status=0
    timeout 600 "$QT_HOST" decode "$source" bad.wav 2> bad.txt || status=$?
    if [ "$status" != 1 ] || ! grep -qF "$text" bad.txt || [ -e bad.wav ]; then
        echo "FAIL $source: exit $status, $(cat bad.txt)"
        failures=$((failures + 1))
    else
        echo "$source: $(cat bad.txt)"
    fi
done <<EOF2
hls://$base/page.m3u8 2001 Invalid HLS stream.
hls://$base/none.m3u8 2002 Empty HLS stream.
hls:// 1001 Path is NULL.
EOF2

hls_tmp_is_empty || failures=$((failures + 1))
[ "$failures" = 0 ]
