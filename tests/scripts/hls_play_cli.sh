#!/usr/bin/env bash
# quarrytone play of "hls://" sources through the AdvancedAudioPlayer node,
# served on 127.0.0.1 by the HLS tests' python server:
# - an on-demand AAC stream and a master ("HLS://" in capitals): exit 0, and the
#   reference check against ffmpeg's decode of the playlist (the master's chosen
#   variant) passes;
# - --seconds 4 on a live window of 1-s segments that grows by one at a reload
#   once its newest was asked for (never ahead of the player): 4 +- 0.2 s of
#   tones, in order;
# - bad streams print the status text and exit 1: a page that is not a playlist
#   ("Invalid HLS stream."), a master whose variants all fail ("Empty HLS
#   stream."). Nothing is left in the temporary folder.
# The content checks play with --pace 0 (a block once the player is ready), so
# that the machine's load cannot change what is played, where the host has it
# (else at --pace 4 on demand and in real time live).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare hls_aac44 hls_master hls_live
mkdir root
for set in hls_aac44 hls_master; do cp -r "$fixtures/$set" "root/$set"; done
hls_steady_master root/hls_master/master.m3u8
printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\ngone0.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000\ngone1.m3u8\n' > root/none.m3u8
hls_serve "{\"root\": \"$PWD/root\", \"faults\": {\"/page.m3u8\": {\"html\": true}},
  \"live\": {\"dir\": \"$fixtures/hls_live\", \"playlist\": \"all.m3u8\", \"window\": 5, \"follow\": true,
  \"grow\": true}}"
failures=0
pace="$(hls_play_pace)"

# Live: four seconds of tones, in order.
if timeout 600 "$QT_HOST" play "hls://$base/live.m3u8" live.wav --seconds 4 --pace "${pace:-1}" 2> play.txt; then
    cat play.txt
    if ! hls_tones live.wav; then
        failures=$((failures + 1))
    elif ! "$PYTHON" -c "import sys; s = float(open('seconds.txt').read()); sys.exit(0 if abs(s - 4.0) <= 0.25 else 1)"; then
        # Counted in quarter seconds: the 4 +- 0.2 s of the node's output.
        echo "FAIL live: $(cat seconds.txt) s of tones, not 4"
        failures=$((failures + 1))
    fi
else
    echo "FAIL live: $(cat play.txt)"
    failures=$((failures + 1))
fi

while read -r source reference; do
    if ! timeout 600 "$QT_HOST" play "$source" ours.wav --pace "${pace:-4}" 2> play.txt; then
        echo "FAIL $source: $(cat play.txt)"
        failures=$((failures + 1))
        continue
    fi
    cat play.txt
    hls_check ours.wav "$reference" || { echo "FAIL $source"; failures=$((failures + 1)); }
done <<EOF2
hls://$base/hls_aac44/index.m3u8 $base/hls_aac44/index.m3u8
HLS://$base/hls_master/master.m3u8 $base/hls_master/v0.m3u8
EOF2

while read -r source text; do
    status=0
    timeout 600 "$QT_HOST" play "$source" bad.wav 2> bad.txt || status=$?
    if [ "$status" != 1 ] || ! grep -qF "$text" bad.txt || [ -e bad.wav ]; then
        echo "FAIL $source: exit $status, $(cat bad.txt)"
        failures=$((failures + 1))
    else
        echo "$source: $(cat bad.txt)"
    fi
done <<EOF2
hls://$base/page.m3u8 Invalid HLS stream.
hls://$base/none.m3u8 Empty HLS stream.
EOF2

hls_tmp_is_empty || failures=$((failures + 1))
[ "$failures" = 0 ]
