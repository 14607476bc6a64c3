#!/usr/bin/env bash
# quarrytone decode of a live "hls://" stream: the HLS tests' python server
# lists five 1-second segments (segment k a tone of 300 + 50 k Hz) and adds the
# next one at a reload once the newest was asked for, so the stream is never
# ahead of its client, however busy the machine; with segment 7 listed the
# playlist gets EXT-X-ENDLIST. The decode starts at the first listed segment,
# waits at the live edge for reloads, ends by itself after the last listed
# segment, and plays the tones 0 to 7 strictly in order, none repeated or
# skipped. The playlist is reloaded no faster than the target duration (1 s,
# half of it after a reload that brought nothing new) allows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare hls_live
hls_serve "{\"root\": \"$PWD\", \"live\": {\"dir\": \"$fixtures/hls_live\", \"playlist\": \"all.m3u8\",
  \"window\": 5, \"follow\": true, \"grow\": true, \"end_after\": 7}}"

status=0
timeout 600 "$QT_HOST" decode "hls://$base/live.m3u8" live.wav 2> decode.txt || status=$?
cat decode.txt
[ "$status" = 0 ] || { echo "FAIL: decode exit $status"; exit 1; }
hls_get /_log > log.json

hls_tones live.wav
[ "$(tr '\n' ' ' < tones.txt)" = "0 1 2 3 4 5 6 7 " ] ||
    { echo "FAIL: expected the tones of segments 0 to 7"; exit 1; }
hls_reloads_paced log.json /live.m3u8 500
hls_tmp_is_empty
