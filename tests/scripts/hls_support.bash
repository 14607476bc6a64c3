# Shared by the HLS script tests (source it).
#
# hls_prepare FIXTURE...   skips (exit 77) without ffmpeg, sox or numpy, makes the
#                          media fixtures named (folders of media_fixtures.py,
#                          beside the C++ tests' own), and leaves the shell in
#                          the test's empty scratch folder with `fixtures` set
#                          and TMPDIR=./tmp (the host's temporary folders).
# hls_serve CONFIG_JSON    starts tests/kit/media/hls/hls_server.py with that
#                          configuration on 127.0.0.1, sets `base` to its
#                          http:// URL and stops it (by its pid) on exit.
# hls_check OURS.wav REF_URL  the reference check of hls_compare.py: OURS against
#                          ffmpeg's decode of REF_URL at 48 kHz stereo; prints the
#                          figures, false when it fails.
# hls_tmp_is_empty         false (with a message) when a file is left in ./tmp.
hls_prepare() {
    : "${QT_HOST:?}" "${QT_TEST_TMP_DIR:?}" "${QT_SOURCE_DIR:?}" "${QT_BUILD_DIR:?}"
    PYTHON="${PYTHON:-/usr/bin/python3}"
    local tool
    for tool in ffmpeg sox; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
    done
    "$PYTHON" -c 'import numpy' 2>/dev/null || { echo "python3 with numpy is not installed: skipped"; exit 77; }
    fixtures="$QT_BUILD_DIR/test-tmp/media-fixtures"
    local name
    for name in "$@"; do
        "$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" "$name" || exit $?
    done
    rm -rf "$QT_TEST_TMP_DIR"
    mkdir -p "$QT_TEST_TMP_DIR/tmp" "$QT_TEST_TMP_DIR/logs"
    cd "$QT_TEST_TMP_DIR"
    export TMPDIR="$QT_TEST_TMP_DIR/tmp"
}

hls_serve() {
    printf '%s\n' "$1" > config.json
    "$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/hls/hls_server.py" config.json logs > server.out 2>&1 &
    hls_server_pid=$!
    trap 'kill "$hls_server_pid" 2>/dev/null || true; wait "$hls_server_pid" 2>/dev/null || true' EXIT
    local port="" _
    for _ in $(seq 200); do
        port="$(sed -n 's/^port \([0-9]*\)$/\1/p' server.out)"
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "the HLS server did not start:"; cat server.out; exit 1; }
    base="http://127.0.0.1:$port"
}

hls_check() {
    rm -f ours.raw ref.raw
    ffmpeg -nostdin -v error -i "$1" -f s16le -ac 2 -ar 48000 -y ours.raw || return 1
    timeout 120 ffmpeg -nostdin -v error -allowed_extensions ALL -i "$2" -f s16le -ac 2 -ar 48000 -y ref.raw || return 1
    # The first four coded frames (the decoders' start-up muting) are left out.
    "$PYTHON" "$QT_SOURCE_DIR/tests/kit/media/hls/hls_compare.py" ours.raw ref.raw --skip 8192 > compare.txt
    local status=$?
    tr '\n' ' ' < compare.txt
    echo
    return $status
}

hls_tmp_is_empty() {
    if [ -n "$(ls -A tmp)" ]; then
        echo "FAIL: left in the temporary folder: $(ls -A tmp)"
        return 1
    fi
}

# hls_tones AUDIO   the tones of the live fixture (segment k: 300 + 50 k Hz) in
#                   AUDIO (any format ffmpeg reads), one per line into tones.txt
#                   with the audible seconds into seconds.txt; false when a
#                   quarter second holds no such tone or the tones do not follow
#                   each other strictly (a segment repeated or skipped).
hls_tones() {
    ffmpeg -nostdin -v error -i "$1" -f s16le -ac 2 -ar 48000 -y tones.raw || return 1
    "$PYTHON" - tones.raw <<'PY'
import sys
import numpy as np

mono = np.fromfile(sys.argv[1], dtype="<i2").astype(np.float64).reshape(-1, 2).mean(axis=1)
block = 12000
tones = []
audible = 0
for start in range(0, len(mono) - block + 1, block):
    part = mono[start:start + block]
    if np.sqrt(np.mean(part ** 2)) < 100:
        continue
    audible += block
    spectrum = np.abs(np.fft.rfft(part * np.hanning(block)))
    frequency = np.argmax(spectrum) * 48000.0 / block
    k = int(round((frequency - 300) / 50))
    if abs(frequency - (300 + 50 * k)) > 10:
        sys.exit(f"a block at {start / 48000:.2f} s holds {frequency:.1f} Hz, no tone of the stream")
    if not tones or tones[-1] != k:
        tones.append(k)
open("tones.txt", "w").write("".join(f"{k}\n" for k in tones))
open("seconds.txt", "w").write(f"{audible / 48000:.2f}\n")
print("tones in order:", tones, f"({len(mono) / 48000:.2f} s, {audible / 48000:.2f} s audible)")
if not tones or tones != list(range(tones[0], tones[0] + len(tones))):
    sys.exit("the tones are not strictly in sequence: a segment repeated or skipped")
PY
}
