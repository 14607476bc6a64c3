#!/usr/bin/env bash
# quarrytone play of http://127.0.0.1:PORT/x (nginx) against the same command on
# the local file, for every network fixture (16- and 24-bit WAV and AIFF, CBR
# and VBR MP3 with an ID3v2 tag, ADTS and M4A AAC): OUT equals the local OUT
# sample for sample from each one's first non-zero sample, at the same length,
# and neither run reports audio that was not ready in time. Every run is at
# --pace 0: each block as soon as the player has read what it needs (a
# download's data included), so nothing depends on the machine's load. One MP3
# and one WAV also come chunked and behind two redirects. QT_NET_SCHEME=https runs the same over
# https://localhost:PORT with SSL_CERT_FILE set to the test CA
# (play_https_matches_local).
set -euo pipefail
source "$QT_SOURCE_DIR/tests/scripts/network_support.bash"
net_require
command -v sox >/dev/null && command -v lame >/dev/null && command -v ffmpeg >/dev/null || exit 77
"$PYTHON" -c "import numpy" 2>/dev/null || exit 77
scheme="${QT_NET_SCHEME:-http}"
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf tmp out && mkdir -p tmp out www
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
fixtures="$QT_TEST_TMP_DIR/fixtures"
names="sox_s16_stereo_3s.wav sox_s24_stereo_3s.wav sox_s16_stereo_3s.aiff sox_s24_stereo_3s.aiff
lame_cbr_id3_3s.mp3 lame_vbr_id3_3s.mp3 ffmpeg_3s.aac ffmpeg_3s.m4a"
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?
for name in $names; do cp "$fixtures/$name" www/; done

net_pki "$QT_TEST_TMP_DIR/pki"
net_start_nginx "$QT_TEST_TMP_DIR/nginx" "$QT_TEST_TMP_DIR/www"
if [ "$scheme" = https ]; then
    export SSL_CERT_FILE="$NET_PKI/ca.pem"
    base="https://localhost:$NET_TLS"
else
    base="http://127.0.0.1:$NET_PLAIN"
fi

fail() { echo "play_${scheme}_matches_local: $*" >&2; exit 1; }

# play SOURCE OUT: guarded against hangs; the report must show that nothing
# was late.
play() {
    local status=0
    timeout 600 "$QT_HOST" play "$1" "$2" --pace 0 2>"$2.log" || status=$?
    [ "$status" -eq 0 ] || fail "play $1: exit $status: $(cat "$2.log")"
    grep -q ", 0 ms of audio not ready in time$" "$2.log" || fail "play $1 was late: $(cat "$2.log")"
}

pairs=""
for name in $names; do
    play "$fixtures/$name" "out/$name.local.wav"
    play "$base/$name" "out/$name.net.wav"
    pairs="$pairs $name.local.wav:$name.net.wav"
done
for name in lame_cbr_id3_3s.mp3 sox_s16_stereo_3s.wav; do
    if [ "$scheme" = http ]; then
        play "$base/chunked/$name" "out/$name.chunked.wav"
        play "$base/two/$name" "out/$name.redirected.wav"
        pairs="$pairs $name.local.wav:$name.chunked.wav $name.local.wav:$name.redirected.wav"
    fi
done
grep -q '/chunked/' "$QT_TEST_TMP_DIR/nginx/logs/access.log" || [ "$scheme" = https ] || fail "no chunked request reached nginx"

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" $pairs <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import wav_float

failures = []
for pair in sys.argv[2:]:
    local_name, net_name = pair.split(":")
    _, _, local = wav_float.read("out/" + local_name)
    _, _, net = wav_float.read("out/" + net_name)
    def sounding(x):
        nz = np.nonzero(np.any(x != 0, axis=1))[0]
        return x[nz[0]:] if len(nz) else x[:0]
    a, b = sounding(local), sounding(net)
    same = len(a) == len(b) and len(a) > 0 and np.array_equal(a, b)
    text = f"{net_name}: {len(b)} frames from the first non-zero sample, local {len(a)}"
    if not same and len(a) and len(b):
        n = min(len(a), len(b))
        diff = np.nonzero(np.any(a[:n] != b[:n], axis=1))[0]
        text += f", first difference at frame {diff[0]}" if len(diff) else ", equal over the common length"
    print(("ok      " if same else "FAILED  ") + text)
    if not same:
        failures.append(net_name)
if failures:
    sys.exit(f"{len(failures)} outputs differ from the local ones")
PY
echo "play_${scheme}_matches_local: ok"
