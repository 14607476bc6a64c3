#!/usr/bin/env bash
# quarrytone play of sources whose audio ends before the length they announce,
# at --pace 0 (each block once the player has read what it needs):
# - M4A files (a 10 s chirp by ffmpeg, moov before mdat) cut 30 % and 70 % of
#   the way into their audio data, at 44.1 and 48 kHz, and an MP3 cut the same
#   way: `play` ends with exit 0, and at the source's rate writes exactly what
#   `decode IN OUT` gives, from the block of its first sounding frame to its
#   last frame (every frame between the 64-frame fades), then less than one
#   block of silence; with blocks of 512, 1000 and 4096 frames, and 16384 for
#   one file. The table's length beyond the data is never played: no silence
#   inside the audio, no frame twice;
# - a 44.1 kHz file played at 48 kHz ends too: the sounding span is decode's
#   length at 48 kHz within a block, with no 10 ms of silence inside;
# - a download without Content-Length whose server closes at 40 % fails with
#   exit 1 and "(the source ended after N of the M frames its header gives)",
#   M the table's length, and writes no OUT; the whole file served the same way
#   plays to its end with exit 0.
# Under the sanitizers one file, one block and the download run.
set -euo pipefail
: "${QT_HOST:?}" "${QT_TEST_TMP_DIR:?}" "${QT_SOURCE_DIR:?}" "${QT_BUILD_DIR:?}"
PYTHON="${PYTHON:-/usr/bin/python3}"
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed: skipped"; exit 77; }
"$PYTHON" -c "import numpy" 2>/dev/null || { echo "python3 with numpy is not installed: skipped"; exit 77; }
source "$QT_SOURCE_DIR/tests/scripts/play_support.bash"
rm -rf "$QT_TEST_TMP_DIR"
mkdir -p "$QT_TEST_TMP_DIR/tmp"
cd "$QT_TEST_TMP_DIR"
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
sanitized=false
grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null && sanitized=true

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# A chirp from 200 Hz to 10.2 kHz over 10 s, stereo.
chirp() {  # RATE OUT [ffmpeg output options]
    local rate="$1" out="$2"
    shift 2
    ffmpeg -nostdin -v error -f lavfi \
        -i "aevalsrc='0.5*sin(2*PI*(200*t+500*t*t))|0.5*sin(2*PI*(200*t+500*t*t))':s=$rate:d=10" "$@" "$out"
}
chirp 44100 full44.m4a -c:a aac -b:a 128k -movflags faststart
chirp 48000 full48.m4a -c:a aac -b:a 128k -movflags faststart
chirp 48000 full48.mp3 -c:a libmp3lame -b:a 128k

# NAME.m4a cut FRACTION of the way into its mdat payload; an MP3 cut at that
# fraction of its bytes.
"$PYTHON" - <<'PY'
import struct

def cut_m4a(source, target, fraction):
    data = open(source, "rb").read()
    at = data.find(b"mdat") - 4
    size = struct.unpack(">I", data[at:at + 4])[0]
    assert data.find(b"moov") < at, "moov must come before mdat"
    open(target, "wb").write(data[:at + 8 + int((size - 8) * fraction)])

for rate in ("44", "48"):
    cut_m4a(f"full{rate}.m4a", f"cut{rate}_30.m4a", 0.3)
    cut_m4a(f"full{rate}.m4a", f"cut{rate}_70.m4a", 0.7)
data = open("full48.mp3", "rb").read()
open("cut48_30.mp3", "wb").write(data[:int(len(data) * 0.3)])
PY

# name rate blocks
cases="cut48_30.m4a 48000 512 1000 4096 16384
cut48_70.m4a 48000 512 4096
cut44_30.m4a 44100 512 1000 4096
cut44_70.m4a 44100 512
cut48_30.mp3 48000 512 4096"
if $sanitized; then cases="cut48_30.m4a 48000 512"; fi

# play IN OUT ARGS...: one run, its exit status in `status`.
play() {
    local in="$1" out="$2"
    shift 2
    status=0
    timeout 600 "$QT_HOST" play "$in" "$out" --pace 0 "$@" 2>play.log || status=$?
}

: > runs.txt
while read -r name rate blocks; do
    "$QT_HOST" decode "$name" "$name.dec.wav" 2>decode.log || { fail "decode $name: $(cat decode.log)"; continue; }
    for block in $blocks; do
        play "$name" "$name.$block.wav" --rate "$rate" --block "$block"
        if [ "$status" != 0 ]; then
            fail "$name at block $block: exit $status: $(cat play.log)"
            continue
        fi
        echo "$name $block" >> runs.txt
    done
done <<<"$cases"

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" runs.txt <<'PY' || failures=$((failures + 1))
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import wav_float

fade = 64
failed = 0
for line in open(sys.argv[2]):
    name, block = line.split()
    block = int(block)
    src, played, first, audio, problems = wav_float.played_span(f"{name}.{block}.wav", f"{name}.dec.wav", block, fade)
    print(f"{'FAIL ' if problems else ''}{name} block {block}: decode {src} frames (first sound at {first}),"
          f" play {played} = {audio} {'+' if played >= audio else '-'} {abs(played - audio)}"
          + (": " + "; ".join(problems) if problems else ""))
    failed += bool(problems)
sys.exit(failed)
PY

# 44.1 kHz at 48 kHz: the sounding span has decode's length at 48 kHz.
if ! $sanitized; then
    for name in cut44_30.m4a cut44_70.m4a; do
        play "$name" "$name.48k.wav"
        if [ "$status" != 0 ]; then
            fail "$name at 48 kHz: exit $status: $(cat play.log)"
            continue
        fi
        "$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" "$name" <<'PY' || failures=$((failures + 1))
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import wav_float

name = sys.argv[2]
block = 512
body = wav_float._chunks(f"{name}.dec.wav")[4]
src = np.frombuffer(body, dtype="<i2").reshape(-1, 2)
out = wav_float.read(f"{name}.48k.wav")[2]
sounding = np.nonzero(np.any(src != 0, axis=1))[0]
span = (sounding[-1] + 1 - sounding[0]) * 48000 / 44100
loud = np.nonzero(np.any(np.abs(out) > 1e-4, axis=1))[0]
played = loud[-1] + 1 - loud[0]
# 10 ms windows between the first and the last sound: none silent.
windows = out[loud[0]:loud[-1] + 1][:played // 480 * 480].reshape(-1, 480, 2)
quiet = np.nonzero(np.max(np.abs(windows), axis=(1, 2)) < 1e-3)[0]
problems = []
if abs(played - span) > block:
    problems.append(f"{played} sounding frames for {span:.0f}")
if len(out) - (loud[-1] + 1) >= block:
    problems.append(f"{len(out) - loud[-1] - 1} frames after the last sound")
if len(quiet):
    problems.append(f"{len(quiet)} silent 10 ms windows, the first at {loud[0] + 480 * int(quiet[0])}")
print(f"{'FAIL ' if problems else ''}{name} at 48 kHz: {played} sounding frames for {span:.0f}"
      + (": " + "; ".join(problems) if problems else ""))
sys.exit(bool(problems))
PY
    done
fi

# Downloads without Content-Length: closed at 40 %, and whole.
size=$(stat -c %s full48.m4a)
part=$((size * 40 / 100))
head_text='HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\nConnection: close\r\n\r\n'
play_serve cut "{\"connections\": [[{\"send\": \"$head_text\"},
  {\"send_file\": \"$PWD/full48.m4a\", \"length\": $part}, {\"close\": true}]]}"
play_serve whole "{\"connections\": [[{\"send\": \"$head_text\"},
  {\"send_file\": \"$PWD/full48.m4a\"}, {\"close\": true}]]}"
frames=$("$QT_HOST" decode full48.m4a 2>&1 | sed -n 's/.* Hz, \([0-9]*\) frames = .*/\1/p')
url="http://127.0.0.1:$port_cut/cut.m4a"
rm -f download.wav
play "$url" download.wav
if [ "$status" != 1 ] ||
    ! grep -Eq "^quarrytone: $url: 3 .*\\(the source ended after [0-9]+ of the $frames frames its header gives\\)$" play.log ||
    [ -e download.wav ]; then
    fail "a download closed at 40 %: exit $status, $(cat play.log)"
else
    echo "a download closed at 40 %: $(cat play.log)"
fi
play "http://127.0.0.1:$port_whole/whole.m4a" whole.wav
if [ "$status" != 0 ] || ! grep -q " 0 ms of audio not ready in time$" play.log; then
    fail "the whole file without Content-Length: exit $status, $(cat play.log)"
else
    echo "the whole file without Content-Length: $(cat play.log)"
fi

[ -z "$(ls -A tmp)" ] || fail "temporary files left behind: $(ls -A tmp)"
[ "$failures" = 0 ]
