#!/usr/bin/env bash
# quarrytone decode of "hls://" sources served on 127.0.0.1 by the HLS tests'
# python server, against ffmpeg's decode of the same playlists (the reference
# check of hls_compare.py): AAC at 44.1 kHz, MP3, AES-128 with an explicit IV,
# and a master (its chosen variant, "HLS://" in capitals). Bad streams print the
# status text and exit 1: a page that is not a playlist ("Invalid HLS stream."),
# a master whose variants all fail ("Empty HLS stream."). The kit's temporary
# folder is gone afterwards.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
command -v sox >/dev/null || exit 77
"$PYTHON" -c "import numpy" 2>/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_BUILD_DIR/test-tmp/media-fixtures"
sets="hls_aac44 hls_mp3 hls_key hls_master"
for set in $sets; do
    "$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" "$set" || exit $?
done

# The served root: the fixture folders, a master whose variants are missing.
rm -rf root logs tmp && mkdir -p root logs tmp
for set in $sets; do cp -r "$fixtures/$set" "root/$set"; done
printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\ngone0.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000\ngone1.m3u8\n' > root/none.m3u8
cat > config.json <<EOF
{"root": "$QT_TEST_TMP_DIR/root", "faults": {"/page.m3u8": {"html": true}}}
EOF
"$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/hls/hls_server.py" config.json logs > server.out 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
    port="$(sed -n 's/^port \([0-9]*\)$/\1/p' server.out)"
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the HLS server did not start:"; cat server.out; exit 1; }
base="http://127.0.0.1:$port"
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
failures=0

# source playlist, reference playlist
while read -r source reference; do
    rm -f ours.wav ours.raw ref.raw
    if ! timeout 120 "$QT_HOST" decode "$source" ours.wav 2> decode.txt; then
        echo "FAIL $source: $(cat decode.txt)"
        failures=$((failures + 1))
        continue
    fi
    grep -q "HLS (format kind 5), 48000 Hz" decode.txt || { echo "FAIL $source: $(cat decode.txt)"; failures=$((failures + 1)); }
    ffmpeg -nostdin -v error -i ours.wav -f s16le -y ours.raw
    timeout 120 ffmpeg -nostdin -v error -allowed_extensions ALL -i "$reference" -f s16le -ac 2 -ar 48000 -y ref.raw
    # The first four coded frames (the decoders' start-up muting) are left out.
    if ! "$PYTHON" "$QT_SOURCE_DIR/tests/kit/media/hls/hls_compare.py" ours.raw ref.raw --skip 8192 > compare.txt; then
        echo "FAIL $source: $(cat compare.txt)"
        failures=$((failures + 1))
    else
        echo "$source: $(tr '\n' ' ' < compare.txt)"
    fi
done <<EOF
hls://$base/hls_aac44/index.m3u8 $base/hls_aac44/index.m3u8
hls://$base/hls_mp3/index.m3u8 $base/hls_mp3/index.m3u8
hls://$base/hls_key/index.m3u8 $base/hls_key/index.m3u8
HLS://$base/hls_master/master.m3u8 $base/hls_master/v0.m3u8
EOF

# source, expected text
while read -r source text; do
    status=0
    timeout 60 "$QT_HOST" decode "$source" bad.wav 2> bad.txt || status=$?
    if [ "$status" != 1 ] || ! grep -qF "$text" bad.txt || [ -e bad.wav ]; then
        echo "FAIL $source: exit $status, $(cat bad.txt)"
        failures=$((failures + 1))
    else
        echo "$source: $(cat bad.txt)"
    fi
done <<EOF
hls://$base/page.m3u8 2001 Invalid HLS stream.
hls://$base/none.m3u8 2002 Empty HLS stream.
hls:// 1001 Path is NULL.
EOF

# The kit's temporary folder went with the decoder.
if [ -n "$(ls -A tmp)" ]; then
    echo "FAIL: left in the temporary folder: $(ls -A tmp)"
    failures=$((failures + 1))
fi
[ "$failures" = 0 ]
