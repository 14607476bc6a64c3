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
# hls_get PATH             the body of GET $base/PATH (the server's /_log, /_ctl).
# hls_reloads_paced LOG.json PATH MS
#                          false when the server's log shows requests of PATH
#                          faster than one per MS ms: each begins after the one
#                          before ended and MS after it began, so any j requests
#                          after the i-th took at least (j - i - 1) x MS.
# hls_retries_paced LOG.json PATH
#                          false when a retry of PATH came sooner than its delay
#                          (100, 200, 400, 800, then 1000 ms after the failure
#                          before it) or one second holds more than ten of them.
# hls_steady_master FILE   divides every BANDWIDTH of the master playlist FILE by
#                          10000 (their order stays): no measured bandwidth falls
#                          below the chosen variant's, so the reader never
#                          switches down, however slow the machine.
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

# A command that ends the script (set -e) says so, with its line, also inside
# these functions.
set -o errtrace
trap 'qt_status=$?; echo "${0##*/}: line $LINENO: \"$BASH_COMMAND\" failed (exit $qt_status)" >&2' ERR

hls_serve() {
    printf '%s\n' "$1" > config.json
    # The file exists before the server starts: the shell opens it for the
    # server only once the server's process runs, after the loop below may
    # have read it.
    : > server.out
    "$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/hls/hls_server.py" config.json logs > server.out 2>&1 &
    hls_server_pid=$!
    trap 'kill "$hls_server_pid" 2>/dev/null || true; wait "$hls_server_pid" 2>/dev/null || true' EXIT
    # Waits until the server announces its port, or ends; 600 s only guard
    # against a hang.
    local port="" deadline=$((SECONDS + 600))
    while [ "$SECONDS" -lt "$deadline" ]; do
        port="$(sed -n 's/^port \([0-9]*\)$/\1/p' server.out)"
        [ -n "$port" ] && break
        kill -0 "$hls_server_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "the HLS server did not start:"; cat server.out; exit 1; }
    base="http://127.0.0.1:$port"
}

# hls_get PATH   the body of GET $base/PATH on stdout (the server's /_log, /_ctl).
hls_get() {
    "$PYTHON" -c "import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=600).read())" "$base$1"
}

hls_check() {
    rm -f ours.raw ref.raw
    ffmpeg -nostdin -v error -i "$1" -f s16le -ac 2 -ar 48000 -y ours.raw || return 1
    timeout 600 ffmpeg -nostdin -v error -allowed_extensions ALL -i "$2" -f s16le -ac 2 -ar 48000 -y ref.raw || return 1
    # The first four coded frames (the decoders' start-up muting) are left out.
    "$PYTHON" "$QT_SOURCE_DIR/tests/kit/media/hls/hls_compare.py" ours.raw ref.raw --skip 8192 > compare.txt
    local status=$?
    tr '\n' ' ' < compare.txt
    echo
    return $status
}

hls_reloads_paced() {
    "$PYTHON" - "$@" <<'PY'
import json, sys

log, path, gap = sys.argv[1], sys.argv[2], float(sys.argv[3])
times = [entry["ms"] for entry in json.load(open(log)) if entry["path"] == path]
print(f"{len(times)} requests of {path} in {(times[-1] - times[0]) / 1000 if times else 0:.1f} s")
for i in range(len(times)):
    for j in range(i + 2, len(times)):
        if times[j] - times[i] < (j - i - 1) * gap - 0.2:
            sys.exit(f"FAIL: requests {i} to {j} of {path} within {times[j] - times[i]:.1f} ms")
PY
}

hls_retries_paced() {
    "$PYTHON" - "$@" <<'PY'
import json, sys

log, path = sys.argv[1], sys.argv[2]
times = [entry["ms"] for entry in json.load(open(log)) if entry["path"] == path]
gaps = [b - a for a, b in zip(times, times[1:])]
print(f"{len(times)} requests of {path}, " + ", ".join(f"{g:.0f}" for g in gaps) + " ms apart")
for i, gap in enumerate(gaps):
    if gap < min(100 * 2 ** i, 1000) - 0.2:
        sys.exit(f"FAIL: retry {i + 1} of {path} {gap:.1f} ms after the request before it")
for i, start in enumerate(times):
    if sum(1 for t in times[i:] if t < start + 1000) > 10:
        sys.exit(f"FAIL: more than ten requests of {path} within a second")
PY
}

hls_steady_master() {
    "$PYTHON" - "$1" <<'PY'
import re, sys

path = sys.argv[1]
text = open(path).read()
text = re.sub(r"BANDWIDTH=(\d+)", lambda m: "BANDWIDTH=%d" % max(1, int(m.group(1)) // 10000), text)
open(path, "w").write(text)
PY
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
