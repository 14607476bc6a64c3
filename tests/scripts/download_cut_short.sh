#!/usr/bin/env bash
# Sources whose audio ends before the length their own header or sample table
# gives (a WAV or AIFF data size, an MP3 Info or VBRI frame count, an MP4
# sample table), with quarrytone decode and play (--pace 0):
# - downloads served on 127.0.0.1 by the network tests' scripted server that
#   send 40 % of a 20 s file and close: without Content-Length (WAV, AIFF, an
#   MP3 with an Info frame, an MP3 with a VBRI frame, a faststart M4A), as a
#   chunked body that ends in order, and with a Content-Length of the cut file
#   itself: exit 1, one line "SOURCE: decode failed after N frames: 3 Network
#   socket error. No internet? (the source ended after N of the M frames its
#   header gives)" (play: "SOURCE: 3 ... (the same cause)"), no OUT, where N
#   is what the same cut file on disk decodes to and M what the whole file
#   decodes to (for WAV and AIFF, also what sox reads of each);
# - a chunked body that breaks off keeps the transfer's own cause;
# - the same cut files on disk decode what they hold, exit 0, and print
#   "SOURCE: cut short: the audio ends at N of M frames" before the summary;
#   whole files print no such line;
# - sources that name no length stay a success when cut: an MP3 without an
#   Info frame, and a WAV whose data size is a stream's placeholder.
# Under the sanitizers a few of the cases run. Nothing is left in the
# temporary folder. Every wait is bounded by 600 s against hangs only.
set -euo pipefail
command -v sox >/dev/null && command -v ffmpeg >/dev/null && command -v lame >/dev/null || exit 77
[ -x "${PYTHON:-}" ] || exit 77
rm -rf "$QT_TEST_TMP_DIR"
mkdir -p "$QT_TEST_TMP_DIR/tmp" "$QT_TEST_TMP_DIR/www"
cd "$QT_TEST_TMP_DIR"
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
source "$QT_SOURCE_DIR/tests/scripts/play_support.bash"

fail() { echo "download_cut_short: $*" >&2; exit 1; }
sanitized=""
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then sanitized=yes; fi

# 20 s of a tone at 44.1 kHz in each format.
sox -D -n -r 44100 -c 2 -b 16 www/s.wav synth 20 sine 440 sine 660 vol 0.5
sox www/s.wav www/s.aiff
lame --quiet -b 128 www/s.wav www/s.mp3
ffmpeg -nostdin -v error -i www/s.wav -c:a aac -b:a 128k -movflags +faststart -y www/s.m4a
ffmpeg -nostdin -v error -i www/s.wav -c:a libmp3lame -b:a 128k -write_xing 0 -y www/noinfo.mp3
# The same stream with a VBRI frame where lame put its Info frame: the
# header's side information zeroed, "VBRI" 32 bytes after it, the frame count
# 14 bytes further on.
"$PYTHON" - www/s.mp3 www/vbri.mp3 <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"Info")
count = struct.unpack(">I", data[at + 8:at + 12])[0]
frame = at - 36
data[frame + 4:frame + 120] = bytes(116)
vbri = b"VBRI" + struct.pack(">HHHII", 1, 0, 75, len(data) - frame, count)
data[frame + 36:frame + 36 + len(vbri)] = vbri
open(sys.argv[2], "wb").write(data)
PY
# A WAV as a program writing to a pipe leaves it: 0xFFFFFFFF as its sizes.
"$PYTHON" - www/s.wav www/pipe.wav <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[4:8] = b"\xff\xff\xff\xff"
at = data.index(b"data")
data[at + 4:at + 8] = b"\xff\xff\xff\xff"
open(sys.argv[2], "wb").write(data)
PY

cut_bytes() { echo $(($(stat -c %s "$1") * 4 / 10)); }
for f in s.wav s.aiff s.mp3 vbri.mp3 s.m4a noinfo.mp3 pipe.wav; do
    head -c "$(cut_bytes "www/$f")" "www/$f" >"www/cut-$f"
done

# frames_written LOG: the frame count of decode's summary line.
frames_written() { sed -nE 's/.*, ([0-9]+) frames written to .*/\1/p' "$1"; }
# local_decode FILE: decode of a file on disk; sets written and the log.
local_decode() {
    "$QT_HOST" decode "$1" local.wav 2>local.log || fail "decode of $1 on disk: $(cat local.log)"
    written=$(frames_written local.log)
    [ -n "$written" ] || fail "decode of $1 on disk: no summary: $(cat local.log)"
}
# sox_frames FILE: the frames sox reads of a WAV or AIFF file (to its last byte).
sox_frames() { echo $(($(sox "$1" -t s16 - 2>/dev/null | wc -c) / 4)); }

no_content_length='HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n'

# check_failed WHAT STATUS LOG PATTERN: exit 1, one line matching
# ^quarrytone: PATTERN$, no OUT, nothing left in the temporary folder.
check_failed() {
    local what="$1" status="$2" log="$3" pattern="$4"
    [ "$status" -eq 1 ] || fail "$what: exit $status, not 1: $(cat "$log")"
    [ "$(wc -l <"$log")" -eq 1 ] || fail "$what: expected one line, got: $(cat "$log")"
    grep -Eqx -- "quarrytone: $pattern" "$log" || fail "$what: unexpected line: $(cat "$log")"
    [ ! -e out.wav ] || fail "$what: OUT was written"
    [ -z "$(ls -A tmp)" ] || fail "$what: left in the temporary folder: $(ls -AR tmp)"
    echo "ok      $what -> $(cat "$log")"
}

# expect_cut_download NAME URL HELD STATED: decode and play of URL fail with
# the cause, after HELD of STATED frames.
expect_cut_download() {
    local name="$1" url="$2" held="$3" stated="$4" status=0 pattern
    pattern="$(printf '%s' "$url" | sed 's/[.?]/\\&/g')"
    local cause="3 Network socket error\\. No internet\\? \\(the source ended after $held of the $stated frames its header gives\\)"
    rm -f out.wav
    timeout 600 "$QT_HOST" decode "$url" out.wav >out.log 2>err.log || status=$?
    check_failed "decode $name" "$status" err.log "$pattern: decode failed after $held frames: $cause"
    status=0
    timeout 600 "$QT_HOST" play "$url" out.wav --pace 0 >out.log 2>err.log || status=$?
    check_failed "play $name" "$status" err.log "$pattern: $cause"
}

# serve_cut NAME FILE [HEAD]: a server that sends HEAD (no Content-Length by
# default) and the file (already cut), then closes; sets url.
serve_cut() {
    local name="$1" file="$2" head="${3:-$no_content_length}"
    play_serve "$name" "{\"connections\": [[{\"send\": \"$head\"}, {\"send_file\": \"$PWD/$file\"}, {\"close\": true}]]}"
    local port_var="port_$name"
    url="http://127.0.0.1:${!port_var}/$(basename "$file")"
}

# ---- Downloads cut short --------------------------------------------------------

if [ -n "$sanitized" ]; then formats=(s.wav s.m4a); else formats=(s.wav s.aiff s.mp3 vbri.mp3 s.m4a); fi
for f in "${formats[@]}"; do
    local_decode "www/$f"
    stated=$written
    local_decode "www/cut-$f"
    held=$written
    case "$f" in
        *.wav | *.aiff)
            [ "$stated" -eq "$(sox_frames "www/$f")" ] && [ "$held" -eq "$(sox_frames "www/cut-$f")" ] ||
                fail "$f: ours $held of $stated frames, sox $(sox_frames "www/cut-$f") of $(sox_frames "www/$f")" ;;
    esac
    [ "$held" -lt "$stated" ] || fail "$f: the cut file decodes to $held of $stated frames"
    serve_cut "nolength${f//[.-]/_}" "www/cut-$f"
    expect_cut_download "$f without Content-Length" "$url" "$held" "$stated"
done

local_decode www/s.wav
stated=$written
local_decode www/cut-s.wav
held=$written
if [ -z "$sanitized" ]; then
    # The cut file whole, announced by its own Content-Length: the transfer
    # succeeds, the source is still cut short.
    serve_cut honest www/cut-s.wav "$(play_head "$(stat -c %s www/cut-s.wav)" audio/wav)"
    expect_cut_download "s.wav with the cut file's Content-Length" "$url" "$held" "$stated"

    # A chunked body of the cut file that ends in order, and one that breaks off.
    "$PYTHON" - www/cut-s.wav www/cut-s.chunked www/broken.chunked <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
head = b"HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
body = b"".join(b"%x\r\n" % len(data[p:p + 65536]) + data[p:p + 65536] + b"\r\n" for p in range(0, len(data), 65536))
open(sys.argv[2], "wb").write(head + body + b"0\r\n\r\n")
open(sys.argv[3], "wb").write(head + body)
PY
    play_serve chunked "{\"connections\": [[{\"send_file\": \"$PWD/www/cut-s.chunked\"}, {\"close\": true}]]}"
    expect_cut_download "s.wav as a chunked body" "http://127.0.0.1:$port_chunked/s.wav" "$held" "$stated"
    play_serve broken "{\"connections\": [[{\"send_file\": \"$PWD/www/broken.chunked\"}, {\"close\": true}]]}"
    url="http://127.0.0.1:$port_broken/s.wav"
    status=0
    timeout 600 "$QT_HOST" decode "$url" out.wav >out.log 2>err.log || status=$?
    check_failed "decode of a chunked body that breaks off" "$status" err.log \
        "$(printf '%s' "$url" | sed 's/[.]/\\./g'): (decode failed after [0-9]+ frames: )?3 Network socket error\\. No internet\\? \\(the chunked body broke off after $(stat -c %s www/cut-s.wav) bytes\\)"
fi

# ---- Sources that name no length --------------------------------------------------

for f in noinfo.mp3 pipe.wav; do
    [ -z "$sanitized" ] || [ "$f" = pipe.wav ] || continue
    local_decode "www/cut-$f"
    held=$written
    grep -q 'cut short' local.log && fail "cut-$f names no length, yet: $(cat local.log)"
    serve_cut "unknown${f//[.-]/_}" "www/cut-$f"
    rm -f out.wav
    timeout 600 "$QT_HOST" decode "$url" out.wav 2>err.log || fail "decode of $url: $(cat err.log)"
    [ "$(frames_written err.log)" -eq "$held" ] || fail "decode of $url: $(cat err.log), on disk $held frames"
    echo "ok      $f cut, no length named: $(cat err.log)"
done

# ---- Files on disk ----------------------------------------------------------------

if [ -n "$sanitized" ]; then formats=(s.wav); else formats=(s.wav s.aiff s.mp3 vbri.mp3 s.m4a); fi
for f in "${formats[@]}"; do
    local_decode "www/$f"
    stated=$written
    grep -q 'cut short' local.log && fail "the whole $f is called cut short: $(cat local.log)"
    local_decode "www/cut-$f"
    held=$written
    line="www/cut-$f: cut short: the audio ends at $held of $stated frames"
    [ "$(wc -l <local.log)" -eq 2 ] && [ "$(head -n 1 local.log)" = "$line" ] ||
        fail "decode of cut-$f: expected '$line' and the summary, got: $(cat local.log)"
    timeout 600 "$QT_HOST" play "www/cut-$f" out.wav --pace 0 2>play.log || fail "play of cut-$f: $(cat play.log)"
    [ "$(wc -l <play.log)" -eq 2 ] && [ "$(head -n 1 play.log)" = "$line" ] ||
        fail "play of cut-$f: expected '$line' and the summary, got: $(cat play.log)"
    rm -f out.wav
    echo "ok      $line"
done
[ -z "$(ls -A tmp)" ] || fail "left in the temporary folder: $(ls -AR tmp)"
echo "download_cut_short: ok"
