#!/usr/bin/env bash
# quarrytone play of sources that fail or come late, served on 127.0.0.1 by
# the network tests' scripted server and the HLS tests' server:
# - an MP3 whose server closes after a quarter of its announced bytes, one
#   whose server stalls after half (the download's time-out ends it), and
#   an HLS stream whose second segment stalls (and then answers 404): exit 1,
#   "quarrytone: SOURCE: CODE TEXT (CAUSE)" with the reader's cause (how much
#   arrived, the time-out, the failed segment), no OUT;
# - a WAV whose server holds the rest of its body while the player plays at
#   real time, released only once OUT shows that the player ran out of audio:
#   certain starvation, so exit 1 with "N ms of audio were not ready in time
#   (lower --pace)" and no OUT; the same source at --pace 0 waits for the
#   body and plays it whole;
# - an on-demand HLS playlist without segments: decode and play both exit 1
#   with "2002 Empty HLS stream.".
# Nothing of any run is left in the temporary folder. Every wait is bounded
# by 600 s against hangs only.
set -euo pipefail
command -v sox >/dev/null && command -v lame >/dev/null || exit 77
[ -x "${PYTHON:-}" ] || exit 77
"$PYTHON" -c "import numpy" 2>/dev/null || exit 77
rm -rf "$QT_TEST_TMP_DIR"
mkdir -p "$QT_TEST_TMP_DIR/tmp" "$QT_TEST_TMP_DIR/www"
cd "$QT_TEST_TMP_DIR"
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
source "$QT_SOURCE_DIR/tests/scripts/play_support.bash"

fail() { echo "play_source_failures: $*" >&2; exit 1; }

# check_failed WHAT STATUS PATTERN: exit 1, one line on stderr (err.log)
# matching ^quarrytone: PATTERN, no OUT (out.wav), nothing left in the
# temporary folder.
check_failed() {
    local what="$1" status="$2" pattern="$3"
    [ "$status" -eq 1 ] || fail "$what: exit $status, not 1: $(cat err.log)"
    [ "$(wc -l <err.log)" -eq 1 ] || fail "$what: expected one line on stderr, got: $(cat err.log)"
    grep -Eq -- "^quarrytone: $pattern" err.log || fail "$what: unexpected message: $(cat err.log)"
    [ ! -e out.wav ] || fail "$what: OUT was written"
    if ls -A | grep -q '\.quarrytone-'; then fail "$what: temporary output left: $(ls -A)"; fi
    [ -z "$(ls -A tmp)" ] || fail "$what: temporary folder left: $(ls -AR tmp)"
    echo "ok      $what -> $(cat err.log)"
}

# expect_failure PATTERN ARGS...: runs the host with ARGS, then check_failed.
expect_failure() {
    local pattern="$1" status=0
    shift
    rm -f out.wav
    timeout 600 "$QT_HOST" "$@" >out.log 2>err.log || status=$?
    check_failed "$*" "$status" "$pattern"
}

# An 8 s MP3 and a 4 s WAV (48 kHz, 16-bit stereo).
sox -D -n -r 44100 -c 2 -b 16 tone8.wav synth 8 sine 440 sine 660 vol 0.5
lame --quiet -b 128 tone8.wav www/tone8.mp3
sox -D -n -r 48000 -c 2 -b 16 www/tone4.wav synth 4 sine 440 sine 660 vol 0.5
mp3_size=$(stat -c %s www/tone8.mp3)
wav_size=$(stat -c %s www/tone4.wav)
quarter=$((mp3_size / 4))

# The server closes after a quarter of the announced bytes, sent at about twice
# the MP3's rate, so that the player has started.
play_serve closes "{\"connections\": [[{\"send\": \"$(play_head "$mp3_size" audio/mpeg)\"},
  {\"send_file\": \"$PWD/www/tone8.mp3\", \"length\": $quarter, \"step\": 4000, \"interval_ms\": 100},
  {\"close\": true}]]}"
url="http://127.0.0.1:$port_closes/tone8.mp3"
expect_failure "$url: 3 Network socket error\\. No internet\\? \\(the server closed the connection after $quarter of $mp3_size bytes\\)$" \
    play "$url" out.wav

# The server stalls after half (readers keep 32 KiB behind a download's end,
# so this leaves the player some audio): the download's time-out (60 s) ends it.
play_serve stalls "{\"connections\": [[{\"send\": \"$(play_head "$mp3_size" audio/mpeg)\"},
  {\"send_file\": \"$PWD/www/tone8.mp3\", \"length\": $((mp3_size / 2))}, {\"stall\": true}]]}"
url="http://127.0.0.1:$port_stalls/tone8.mp3"
expect_failure "$url: 3 Network socket error\\. No internet\\? \\(no data for 60 s after $((mp3_size / 2)) bytes of the body\\)$" \
    play "$url" out.wav

# Certain starvation: 1.5 s of the WAV, then the server holds the rest until
# OUT holds 0.5 s more than that (silence the player wrote for want of audio).
delivered=$((44 + 288000))
play_serve holds "{\"control\": true, \"connections\": [[{\"send\": \"$(play_head "$wav_size" audio/wav)\"},
  {\"send_file\": \"$PWD/www/tone4.wav\", \"length\": $delivered}, {\"hold\": true},
  {\"send_file\": \"$PWD/www/tone4.wav\", \"offset\": $delivered}]]}"
url="http://127.0.0.1:$port_holds/tone4.wav"
rm -f out.wav
status=0
timeout 600 "$QT_HOST" play "$url" out.wav >out.log 2>err.log &
host=$!
# OUT's temporary file: 32-bit float stereo frames behind a small header.
starved() {
    ! kill -0 "$host" 2>/dev/null ||
        [ $(($(stat -c %s .out.wav.quarrytone-* 2>/dev/null | head -n 1 || echo 0) / 8)) -gt $((72000 + 24000 + 100)) ]
}
released=""
if play_wait_for starved && kill -0 "$host" 2>/dev/null; then
    play_release "$control_holds"
    released=yes
fi
wait "$host" || status=$?
[ -n "$released" ] || fail "the starved run ended before it ran out of audio: exit $status: $(cat err.log)"
check_failed "starved at real time" "$status" "$url: [0-9]+ ms of audio were not ready in time \\(lower --pace\\)$"
missing=$(sed -E 's/.*: ([0-9]+) ms of audio.*/\1/' err.log)
[ "$missing" -ge 500 ] || fail "a starved run reports $missing ms missing, at least 500 were written"

# The same at --pace 0: the player waits for the rest of the body, whenever
# the server sends it (released once the player asked), and plays all of it.
play_serve waits "{\"control\": true, \"connections\": [[{\"send\": \"$(play_head "$wav_size" audio/wav)\"},
  {\"send_file\": \"$PWD/www/tone4.wav\", \"length\": $delivered}, {\"hold\": true},
  {\"send_file\": \"$PWD/www/tone4.wav\", \"offset\": $delivered}]]}"
url="http://127.0.0.1:$port_waits/tone4.wav"
rm -f out.wav
timeout 600 "$QT_HOST" play "$url" out.wav --pace 0 >out.log 2>err.log &
host=$!
play_wait_for grep -q '^request ' logs-waits/log.txt 2>/dev/null || fail "the player did not ask for the held source"
play_release "$control_waits"
wait "$host" || fail "--pace 0 of a held source: $(cat err.log)"
grep -q ", 0 ms of audio not ready in time$" err.log || fail "--pace 0 of a held source: $(cat err.log)"
"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<'PY' || fail "--pace 0 of a held source did not play it whole"
import sys
sys.path.insert(0, sys.argv[1])
import wav_float
ok, out, src, _ = wav_float.compare_played("out.wav", "www/tone4.wav")
print(f"{'ok     ' if ok else 'FAILED '} --pace 0 of a held source: {out} frames, the source has {src}")
sys.exit(0 if ok else 1)
PY

# HLS: a stream whose second segment stalls; once it has been asked for, it
# answers 404 from then on. And an on-demand playlist without segments.
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make fixtures hls_aac44 >/dev/null || exit $?
mkdir -p root
cp -r fixtures/hls_aac44 root/hls
printf '#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-ENDLIST\n' >root/empty.m3u8
segment=$(grep -v '^#' root/hls/index.m3u8 | sed -n 2p)
printf '{"root": "%s", "faults": {"/hls/%s": {"stall_after": 20000}}}\n' "$PWD/root" "$segment" >hls.json
: >hls.out  # read below, perhaps before the server's process opens it
"$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/hls/hls_server.py" hls.json logs-hls >hls.out 2>&1 &
play_server_pids+=($!)
hls_port=""
hls_started() { hls_port=$(sed -n 's/^port //p' hls.out); [ -n "$hls_port" ]; }
play_wait_for hls_started || fail "the HLS server did not start: $(cat hls.out)"
hls="http://127.0.0.1:$hls_port"
rm -f out.wav
timeout 600 "$QT_HOST" play "hls://$hls/hls/index.m3u8" out.wav >out.log 2>err.log &
host=$!
segment_asked() {
    ! kill -0 "$host" 2>/dev/null || "$PYTHON" -c "import json, sys, urllib.request
log = json.load(urllib.request.urlopen('$hls/_log'))
sys.exit(0 if any(e['path'] == '/hls/$segment' for e in log) else 1)"
}
play_wait_for segment_asked || fail "the stream's second segment was never asked for"
"$PYTHON" -c "import json, urllib.parse, urllib.request
urllib.request.urlopen('$hls/_ctl?op=fault&path=' + urllib.parse.quote('/hls/$segment') +
                       '&json=' + urllib.parse.quote(json.dumps({'status': 404}))).read()"
status=0
wait "$host" || status=$?
check_failed "an HLS stream with a stalling segment" "$status" \
    "hls://$hls/hls/index.m3u8: [0-9]+ [A-Z].* \\(segment $hls/hls/$segment failed( after [0-9]+ attempts)?: .+\\)$"

expect_failure "hls://$hls/empty.m3u8: 2002 Empty HLS stream\\.$" decode "hls://$hls/empty.m3u8" out.wav
expect_failure "hls://$hls/empty.m3u8: 2002 Empty HLS stream\\.$" play "hls://$hls/empty.m3u8" out.wav --pace 0
echo "play_source_failures: ok"
