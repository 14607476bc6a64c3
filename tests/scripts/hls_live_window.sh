#!/usr/bin/env bash
# quarrytone decode of a live "hls://" stream: the HLS tests' python server
# lists a window of five 1-second segments (segment k a tone of 300 + 50 k Hz)
# that moves by one segment a second; after about 4 s the playlist gets
# EXT-X-ENDLIST. The decode starts at the first listed segment, waits at the
# live edge, ends by itself after the last listed segment, and plays the tones
# strictly in order, none repeated or skipped. The playlist is reloaded no
# faster than once per target duration.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
command -v sox >/dev/null || exit 77
"$PYTHON" -c "import numpy" 2>/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_BUILD_DIR/test-tmp/media-fixtures"
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" hls_live || exit $?

rm -rf root logs tmp && mkdir -p root logs tmp
cat > config.json <<EOF
{"root": "$QT_TEST_TMP_DIR/root",
 "live": {"dir": "$fixtures/hls_live", "playlist": "all.m3u8", "window": 5, "advance_ms": 1000}}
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

"$PYTHON" - live.wav log.json "$elapsed_ms" <<'PY'
import json, sys, wave
import numpy as np

with wave.open(sys.argv[1]) as w:
    assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 48000), "not 48 kHz 16-bit stereo"
    samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64).reshape(-1, 2)
mono = samples.mean(axis=1)
# The dominant tone of every quarter second that is not silent.
block = 12000
tones = []
for start in range(0, len(mono) - block + 1, block):
    part = mono[start:start + block]
    if np.sqrt(np.mean(part ** 2)) < 100:
        continue
    spectrum = np.abs(np.fft.rfft(part * np.hanning(block)))
    frequency = np.argmax(spectrum) * 48000.0 / block
    k = int(round((frequency - 300) / 50))
    if abs(frequency - (300 + 50 * k)) > 10:
        sys.exit(f"a block at {start / 48000:.2f} s holds {frequency:.1f} Hz, no tone of the stream")
    if not tones or tones[-1] != k:
        tones.append(k)
print("tones in order:", tones, f"({len(mono) / 48000:.2f} s)")
if tones != list(range(tones[0], tones[0] + len(tones))):
    sys.exit("the tones are not strictly in sequence: a segment repeated or skipped")
if tones[0] != 0 or len(tones) < 6:
    sys.exit("expected the tones of segment 0 on, and at least six segments")
playlists = [entry for entry in json.load(open(sys.argv[2])) if entry["path"].startswith("/live.m3u8")]
seconds = int(sys.argv[3]) / 1000.0
print(f"{len(playlists)} playlist requests in {seconds:.1f} s")
# One target duration (1 s) between reloads, half of one after a reload that
# brought nothing new: at most two a second, plus the open's.
if len(playlists) > 2 * seconds + 2:
    sys.exit("the playlist was reloaded too often")
PY
if [ -n "$(ls -A tmp)" ]; then
    echo "FAIL: left in the temporary folder: $(ls -A tmp)"
    exit 1
fi
