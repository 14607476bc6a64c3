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
#   (no data for 60 s after 200000 bytes of the body)" and no OUT.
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

"$QT_HOST" decode song.mp3 local.wav 2>local.log || fail "decode of the file on disk: $(cat local.log)"
status_paced=0 status_stall=0
"$QT_HOST" decode "http://127.0.0.1:$port_paced/song.mp3" paced.wav >paced.out 2>paced.log &
paced_pid=$!
"$QT_HOST" decode "http://127.0.0.1:$port_stall/song.mp3" stall.wav >stall.out 2>stall.log &
stall_pid=$!
wait "$paced_pid" || status_paced=$?
wait "$stall_pid" || status_stall=$?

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
