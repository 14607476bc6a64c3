#!/usr/bin/env bash
# quarrytone decode of a live "hls://" stream: the HLS tests' python server
# lists a window of five 1-second segments (segment k a tone of 300 + 50 k Hz)
# that moves by one segment a second; after about 4 s the playlist gets
# EXT-X-ENDLIST. The decode starts at the first listed segment, waits at the
# live edge, ends by itself after the last listed segment, and plays the tones
# strictly in order, none repeated or skipped. The playlist is reloaded no
# faster than once per target duration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare hls_live
hls_serve "{\"root\": \"$PWD\", \"live\": {\"dir\": \"$fixtures/hls_live\", \"playlist\": \"all.m3u8\",
  \"window\": 5, \"advance_ms\": 1000}}"

start=$(date +%s%N)
timeout 60 "$QT_HOST" decode "hls://$base/live.m3u8" live.wav 2> decode.txt &
decode=$!
sleep 4
"$PYTHON" -c "import urllib.request; urllib.request.urlopen('$base/_ctl?op=end').read()"
status=0
wait "$decode" || status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
cat decode.txt
[ "$status" = 0 ] || { echo "FAIL: decode exit $status"; exit 1; }
"$PYTHON" -c "import urllib.request; open('log.json','wb').write(urllib.request.urlopen('$base/_log').read())"

hls_tones live.wav
[ "$(head -n 1 tones.txt)" = 0 ] && [ "$(wc -l < tones.txt)" -ge 6 ] ||
    { echo "FAIL: expected the tones of segment 0 on, and at least six segments"; exit 1; }
"$PYTHON" - log.json "$elapsed_ms" <<'PY'
import json, sys

playlists = [entry for entry in json.load(open(sys.argv[1])) if entry["path"].startswith("/live.m3u8")]
seconds = int(sys.argv[2]) / 1000.0
print(f"{len(playlists)} playlist requests in {seconds:.1f} s")
# One target duration (1 s) between reloads, half of one after a reload that
# brought nothing new: at most two a second, plus the open's.
if len(playlists) > 2 * seconds + 2:
    sys.exit("the playlist was reloaded too often")
PY
hls_tmp_is_empty
