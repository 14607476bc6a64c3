#!/usr/bin/env bash
# quarrytone decode of downloads that take their time, served on 127.0.0.1 by
# the network tests' scripted server (both at once):
# - a healthy one: 30 s of MP3 sent at about twice its bitrate, 3,200 bytes
#   every 100 ms, so it arrives over at least 15 s: decode waits for it as
#   long as the transfer runs, exits 0, and writes what decode writes of the
#   same file on disk, byte for byte;
# - one whose server stalls after 200,000 bytes: the transfer's own time-out
#   (60 s without data) ends it, and decode exits 1 with
#   "decode failed after N frames: 3 Network socket error. No internet?
#   (no data for 60 s after 200000 bytes of the body)" and no OUT;
# - (release builds) 20 s of AAC in an M4A whose "moov" follows its media data
#   (ffmpeg's layout without faststart), sent at 1.3 times its byte rate, so
#   that it cannot open before its last bytes, about 15 s on: the open waits
#   while the bytes arrive, and decode writes what decode writes of the file
#   on disk, byte for byte; play (--pace 0) plays it whole;
# - (release builds) 30 s of AAC in a faststart M4A sent chunked, every chunk
#   of its data but not the last (empty) one, the connection held open: the
#   time-out ends it after 60 s with "(no data for 60 s after N bytes of the
#   body)", N the file's size.
# Nothing is left in the temporary folder. No wait here is a bound on how long
# the host takes.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
[ -x "${PYTHON:-}" ] || exit 77
rm -rf "$QT_TEST_TMP_DIR"
mkdir -p "$QT_TEST_TMP_DIR/tmp"
cd "$QT_TEST_TMP_DIR"
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
source "$QT_SOURCE_DIR/tests/scripts/play_support.bash"

fail() { echo "decode_slow_download: $*" >&2; exit 1; }

ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=30:r=44100" -af volume=0.5 -ac 2 -c:a libmp3lame -b:a 128k \
    -y song.mp3
size=$(stat -c %s song.mp3)
head="$(play_head "$size" audio/mpeg)"
# 128 kbit/s is 16,000 bytes a second: twice that is 3,200 bytes a tenth.
play_serve paced "{\"connections\": [[{\"send\": \"$head\"},
    {\"send_file\": \"$PWD/song.mp3\", \"step\": 3200, \"interval_ms\": 100}]]}"
play_serve stall "{\"connections\": [[{\"send\": \"$head\"},
    {\"send_file\": \"$PWD/song.mp3\", \"length\": 200000}, {\"stall\": true}]]}"

# The M4A: 1.3 times its byte rate is size x 1.3 / 20 s, sent every tenth.
moov_last=""
if ! grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    moov_last=yes
    ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=20:r=44100" -af volume=0.5 -ac 2 -c:a aac -b:a 128k \
        -y moov.m4a
    "$PYTHON" - moov.m4a <<'PY' || fail "moov.m4a does not end with its moov"
import struct, sys
data = open(sys.argv[1], "rb").read()
p, last = 0, b""
while p + 8 <= len(data):
    size, kind = struct.unpack(">I4s", data[p:p + 8])
    p, last = p + size, kind
sys.exit(0 if last == b"moov" else 1)
PY
    m4a_size=$(stat -c %s moov.m4a)
    play_serve moov "{\"connections\": [[{\"send\": \"$(play_head "$m4a_size" audio/mp4)\"},
        {\"send_file\": \"$PWD/moov.m4a\", \"step\": $((m4a_size * 13 / 2000)), \"interval_ms\": 100}]]}"
    "$QT_HOST" decode moov.m4a moov-local.wav 2>moov-local.log || fail "decode of moov.m4a: $(cat moov-local.log)"
    ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=30:r=44100" -af volume=0.5 -ac 2 -c:a aac -b:a 128k \
        -movflags +faststart -y chunked.m4a
    # The body in chunks of 16 KiB; the last chunk (size 0) never comes.
    "$PYTHON" - chunked.m4a chunked.body <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    for at in range(0, len(data), 16384):
        piece = data[at:at + 16384]
        out.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
PY
    play_serve chunked "{\"connections\": [[{\"send\": \"HTTP/1.1 200 OK\\r\\nContent-Type: audio/mp4\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n\"},
        {\"send_file\": \"$PWD/chunked.body\"}, {\"stall\": true}]]}"
fi

"$QT_HOST" decode song.mp3 local.wav 2>local.log || fail "decode of the file on disk: $(cat local.log)"
status_paced=0 status_stall=0 status_moov=0 status_moov_play=0
if [ -n "$moov_last" ]; then
    "$QT_HOST" decode "http://127.0.0.1:$port_moov/moov.m4a" moov.wav >moov.out 2>moov.log &
    moov_pid=$!
    "$QT_HOST" play "http://127.0.0.1:$port_moov/moov.m4a" moov-play.wav --pace 0 >moov-play.out 2>moov-play.log &
    moov_play_pid=$!
    "$QT_HOST" decode "http://127.0.0.1:$port_chunked/chunked.m4a" chunked.wav >chunked.out 2>chunked.log &
    chunked_pid=$!
fi
"$QT_HOST" decode "http://127.0.0.1:$port_paced/song.mp3" paced.wav >paced.out 2>paced.log &
paced_pid=$!
"$QT_HOST" decode "http://127.0.0.1:$port_stall/song.mp3" stall.wav >stall.out 2>stall.log &
stall_pid=$!
wait "$paced_pid" || status_paced=$?
wait "$stall_pid" || status_stall=$?

if [ -n "$moov_last" ]; then
    wait "$moov_pid" || status_moov=$?
    wait "$moov_play_pid" || status_moov_play=$?
    [ "$status_moov" -eq 0 ] || fail "the paced moov-last M4A: exit $status_moov: $(cat moov.log)"
    cmp -s moov-local.wav moov.wav || fail "the paced moov-last M4A wrote other audio than the file on disk"
    echo "moov last: $(cat moov.log)"
    [ "$status_moov_play" -eq 0 ] || fail "play of the paced moov-last M4A: exit $status_moov_play: $(cat moov-play.log)"
    grep -q ", 0 ms of audio not ready in time$" moov-play.log || fail "play of the moov-last M4A: $(cat moov-play.log)"
    echo "moov last, play: $(cat moov-play.log)"
    status_chunked=0
    wait "$chunked_pid" || status_chunked=$?
    url="http://127.0.0.1:$port_chunked/chunked.m4a"
    line="quarrytone: $url: decode failed after [0-9]+ frames: 3 Network socket error\\. No internet\\? \\(no data for 60 s after $(stat -c %s chunked.m4a) bytes of the body\\)"
    [ "$status_chunked" -eq 1 ] || fail "the stalled chunked download: exit $status_chunked, not 1: $(cat chunked.log)"
    [ "$(wc -l <chunked.log)" -eq 1 ] && grep -Eqx -- "$line" chunked.log ||
        fail "the stalled chunked download said: $(cat chunked.log)"
    [ ! -e chunked.wav ] || fail "the stalled chunked download left OUT"
    echo "chunked stall: $(cat chunked.log)"
fi
[ "$status_paced" -eq 0 ] || fail "the paced download: exit $status_paced: $(cat paced.log)"
cmp -s local.wav paced.wav || fail "the paced download wrote other audio than the file on disk: $(cat paced.log)"
echo "paced: $(cat paced.log)"

url="http://127.0.0.1:$port_stall/song.mp3"
line="quarrytone: $url: decode failed after [0-9]+ frames: 3 Network socket error\\. No internet\\? \\(no data for 60 s after 200000 bytes of the body\\)"
[ "$status_stall" -eq 1 ] || fail "the stalled download: exit $status_stall, not 1: $(cat stall.log)"
[ "$(wc -l <stall.log)" -eq 1 ] && grep -Eqx -- "$line" stall.log || fail "the stalled download said: $(cat stall.log)"
[ ! -e stall.wav ] || fail "the stalled download left OUT"
echo "stall: $(cat stall.log)"
[ -z "$(ls -A tmp)" ] || fail "left in the temporary folder: $(ls -AR tmp)"
echo "decode_slow_download: ok"
