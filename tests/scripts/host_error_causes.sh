#!/usr/bin/env bash
# The host's one-line failures name their cause after the status text:
# - TLS (openssl s_server on 127.0.0.1 with the test PKI, the test CA trusted):
#   a certificate for another host, an expired one and one from an unknown CA
#   give "3 Network socket error. No internet? (certificate: REASON)" in decode
#   and play of https:// and in decode of an hls:// playlist on https://;
# - time-outs (the network tests' fault server): a server that never answers,
#   one that sends its header a byte at a time, and one that stops sending
#   for good halfway through an M4A whose "moov" comes last (the open waits
#   while bytes arrive, 10 s after the last one, not for the transfer's own
#   60 s) give "7 Buffering... (timed out after 10 s: ...)" in decode and
#   play;
# - a download cut short names how much arrived (one that stalls:
#   decode_slow_download);
# - HLS: a segment that always answers 404 names the segment and its status, a
#   master whose variants all fail names the variant;
# - a URL with user information is refused before any connection (its server
#   sees none; one that redirects to such a URL sees only the first request)
#   with "3 Network socket error. No internet? (user information in URLs is
#   not supported)", the URL shown as "http://***@...", in decode, play, tags
#   and hls://;
# - a file whose data cannot be decoded further: "decode failed after N
#   frames: 1014 Open error." in decode, "1014 Open error." in play;
# - an HLS playlist opened as an http:// source: "1005 Unknown file format. (an
#   HLS playlist: open it as hls://URL)" in decode, play and tags; ftp:// is a
#   local path: 1006.
# Every failure exits 1, writes no OUT, leaves nothing in the temporary folder,
# and no line holds the password. No wait here is a bound on how long the host
# takes.
set -euo pipefail
source "$QT_SOURCE_DIR/tests/scripts/network_support.bash"
source "$QT_SOURCE_DIR/tests/scripts/hls_support.bash"
net_require
hls_prepare hls_aac44
net_pki "$QT_TEST_TMP_DIR/pki"
export SSL_CERT_FILE="$NET_PKI/ca.pem"
sox -D -n -r 44100 -c 2 -b 16 x.wav synth 3 sine 440
sox -D -n -r 44100 -c 2 -b 16 long.wav synth 20 sine 440
ffmpeg -nostdin -v error -i long.wav -c:a aac -b:a 128k -y late.m4a

mkdir -p root
cp -r "$fixtures/hls_aac44" root/hls_aac44
printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\ngone0.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000\ngone1.m3u8\n' > root/none.m3u8
segment="$(grep -v '^#' root/hls_aac44/index.m3u8 | sed -n 2p)"
hls_serve "{\"root\": \"$PWD/root\", \"faults\": {
  \"/hls_aac44/$segment\": {\"status\": 404}}}"

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

pids=()
stop_peers() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    kill "${hls_server_pid:-}" 2>/dev/null || true
}
trap stop_peers EXIT

# One openssl s_server per certificate; the handshake fails before any HTTP.
net_free_ports 3
read -r wrong expired unknown <<<"$NET_PORTS"
for pair in "$wrong wronghost" "$expired expired" "$unknown untrusted"; do
    read -r port cert <<<"$pair"
    openssl s_server -quiet -www -accept "127.0.0.1:$port" -cert "$NET_PKI/$cert.pem" -key "$NET_PKI/$cert.key" \
        </dev/null >"s_server-$cert.log" 2>&1 &
    pids+=($!)
    net_wait_port "$port" || { echo "openssl s_server did not start: $(cat "s_server-$cert.log")"; exit 1; }
done

# Fault servers: one that never answers, one that sends its head a byte at a
# time (200 ms apart: the 10 s wait sees about 50 of its bytes).
mkdir -p logs/silent logs/trickle
printf '{"connections": [[{"stall": true}]]}\n' > silent.json
printf '{"connections": [[{"trickle": "HTTP/1.1 200 OK\\r\\nContent-Type: audio/wav\\r\\nContent-Length: 100000\\r\\nX-Padding: %s\\r\\n\\r\\n", "interval_ms": 200}, {"stall": true}]]}\n' \
    "$(printf 'a%.0s' $(seq 400))" > trickle.json
start_fault_server() {  # NAME: sets port_NAME
    : > "$1.out"  # read below, perhaps before the server's process opens it
    "$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/network/fault_server.py" "$1.json" "logs/$1" > "$1.out" 2>&1 &
    local pid=$!
    pids+=("$pid")
    # However slowly python starts; a server that has ended fails at once.
    local port="" _
    for _ in $(seq 6000); do
        port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$1.out")"
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the fault server did not start: $(cat "$1.out")"; exit 1; }
    printf -v "port_$1" '%s' "$port"
}
# A download cut short: the whole Content-Length announced, 1 MB sent, closed.
printf '{"connections": [[{"send": "HTTP/1.1 200 OK\\r\\nContent-Type: audio/wav\\r\\nContent-Length: %s\\r\\n\\r\\n"}, {"send_file": "%s", "length": 1000000}, {"close": true}]]}\n' \
    "$(stat -c %s long.wav)" "$PWD/long.wav" > short.json
mkdir -p logs/short
# Half of an M4A whose "moov" follows its media data, then nothing.
printf '{"connections": [[{"send": "HTTP/1.1 200 OK\\r\\nContent-Type: audio/mp4\\r\\nContent-Length: %s\\r\\n\\r\\n"}, {"send_file": "%s", "length": %s}, {"stall": true}]]}\n' \
    "$(stat -c %s late.m4a)" "$PWD/late.m4a" "$(($(stat -c %s late.m4a) / 2))" > halted.json
mkdir -p logs/halted
# Servers that must see no request at all, or only the one that redirects.
printf '{"connections": [[{"send": "HTTP/1.1 404 Not Found\\r\\nContent-Length: 0\\r\\n\\r\\n"}]]}\n' > nobody.json
printf '{"connections": [[{"send": "HTTP/1.1 302 Found\\r\\nLocation: http://user:secret@127.0.0.1:{PORT}/x.wav\\r\\nContent-Length: 0\\r\\n\\r\\n"}]]}\n' > redirect.json
mkdir -p logs/nobody logs/redirect
start_fault_server silent
start_fault_server trickle
start_fault_server short
start_fault_server halted
start_fault_server nobody
start_fault_server redirect


# expect COMMAND SOURCE PATTERN: exit 1, one line on stderr that matches the
# extended regex PATTERN whole, no OUT, nothing in the temporary folder.
expect() {
    local command="$1" source="$2" pattern="$3" status=0 line
    rm -f out.wav
    case "$command" in
        decode) "$QT_HOST" decode "$source" out.wav > cmd.out 2> cmd.err || status=$? ;;
        play) "$QT_HOST" play "$source" out.wav --pace 8 > cmd.out 2> cmd.err || status=$? ;;
        tags) "$QT_HOST" tags "$source" > cmd.out 2> cmd.err || status=$? ;;
    esac
    line="$(cat cmd.err)"
    if grep -q secret cmd.out cmd.err; then
        fail "$command $source: a printed line holds the password: $(cat cmd.out cmd.err)"
    elif [ "$status" -ne 1 ]; then
        fail "$command $source: exit $status, not 1: $line"
    elif [ "$(wc -l < cmd.err)" -ne 1 ] || ! grep -Eqx -- "$pattern" cmd.err; then
        fail "$command $source: the line does not match '$pattern': $line"
    elif [ -e out.wav ] || [ -n "$(ls -A . | grep -E '^\.out\.wav\.quarrytone-' || true)" ]; then
        fail "$command $source: OUT was left"
    elif [ -n "$(ls -A tmp)" ]; then
        fail "$command $source: left in the temporary folder: $(ls -AR tmp)"
    else
        echo "ok   $command: $line"
    fi
}

quote() { printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g'; }
socket_error="3 Network socket error\\. No internet\\?"

for command in decode play; do
    for pair in "$wrong host name mismatch" "$expired expired" "$unknown unknown CA"; do
        read -r port reason <<<"$pair"
        url="https://localhost:$port/x.wav"
        expect "$command" "$url" "quarrytone: $(quote "$url"): $socket_error \\(certificate: $reason\\)"
    done
done
for command in decode tags; do
    url="hls://https://localhost:$wrong/index.m3u8"
    expect "$command" "$url" "quarrytone: $(quote "$url"): $socket_error \\(certificate: host name mismatch\\)"
done

timed_out="7 Buffering\\.\\.\\. \\(timed out after 10 s: not enough of the source arrived to open it\\)"
for command in decode play; do
    for port in "$port_silent" "$port_trickle"; do
        url="http://127.0.0.1:$port/x.wav"
        expect "$command" "$url" "quarrytone: $(quote "$url"): $timed_out"
    done
    url="http://127.0.0.1:$port_halted/late.m4a"
    expect "$command" "$url" "quarrytone: $(quote "$url"): $timed_out"
done

# The download may end before the open is done, or while decode reads.
url="http://127.0.0.1:$port_short/long.wav"
expect decode "$url" "quarrytone: $(quote "$url"): (decode failed after [0-9]+ frames: )?$socket_error \\(the server closed the connection after 1000000 of $(stat -c %s long.wav) bytes\\)"

# The failed segment, whether the downloads reach their limit first (decode
# failed, with the code play gives) or the host's wait for audio runs out
# (timed out).
url="hls://$base/hls_aac44/index.m3u8"
expect decode "$url" "quarrytone: $(quote "$url"): (decode failed after [0-9]+ frames: $socket_error|timed out after [0-9]+ frames: no audio arrived for 10 s) \\(segment $(quote "$base/hls_aac44/$segment") failed( after [0-9]+ attempts)?: 404 Not found\\.\\)"
url="hls://$base/none.m3u8"
expect decode "$url" "quarrytone: $(quote "$url"): 2002 Empty HLS stream\\. \\(playlist $(quote "$base")/gone[01]\\.m3u8 failed: 404 Not found\\.\\)"

# User information: refused before any connection, the password never shown.
userinfo="user information in URLs is not supported"
for command in decode play tags; do
    url="http://user:secret@127.0.0.1:$port_nobody/x.wav"
    expect "$command" "$url" "quarrytone: http://\\*\\*\\*@127\\.0\\.0\\.1:$port_nobody/x\\.wav: $socket_error \\($userinfo\\)"
done
url="hls://http://user:secret@127.0.0.1:$port_nobody/index.m3u8"
expect decode "$url" "quarrytone: hls://http://\\*\\*\\*@127\\.0\\.0\\.1:$port_nobody/index\\.m3u8: $socket_error \\(.*$userinfo.*\\)"
url="http://127.0.0.1:$port_redirect/r.wav"
expect decode "$url" "quarrytone: $(quote "$url"): $socket_error \\($userinfo\\)"
if [ -n "$(grep connection logs/nobody/log.txt 2>/dev/null || true)" ]; then
    fail "a URL with user information was connected to: $(cat logs/nobody/log.txt)"
fi
if [ "$(grep -c '^connection' logs/redirect/log.txt)" -ne 1 ]; then
    fail "the redirect to a URL with user information was followed: $(cat logs/redirect/log.txt)"
fi

# Data that cannot be decoded further: every AAC frame from the 60th on is
# noise (their headers kept) in a 48 kHz ADTS file. (A run of damaged frames
# with decodable ones after it is no error: it decodes as silence in its place.)
ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=3:r=48000" -ac 2 -c:a aac -f adts -y clean.aac
"$PYTHON" - clean.aac damaged.aac patched.aac <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], "rb").read())
starts, at = [], 0
while at + 7 <= len(data):
    starts.append(at)
    at += ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
starts.append(len(data))
def noisy(frames):
    out, noise = bytearray(data), random.Random(31)
    for k in frames:
        for i in range(starts[k] + 7, starts[k + 1]):
            out[i] = noise.randrange(256)
    return out
open(sys.argv[2], "wb").write(noisy(range(60, len(starts) - 1)))
open(sys.argv[3], "wb").write(noisy(range(60, 75)))
PY
expect decode damaged.aac "quarrytone: damaged\\.aac: decode failed after [0-9]+ frames: 1014 Open error\\."
expect play damaged.aac "quarrytone: damaged\\.aac: 1014 Open error\\."
status=0
"$QT_HOST" decode patched.aac out.wav > cmd.out 2> cmd.err || status=$?
clean_frames="$("$QT_HOST" decode clean.aac 2>&1 | sed -nE 's/.* ([0-9]+) frames = .*/\1/p')"
if [ "$status" -ne 0 ] || ! grep -q " $clean_frames frames written" cmd.err; then
    fail "decode patched.aac: exit $status, not 0 with the clean file's $clean_frames frames: $(cat cmd.err)"
else
    echo "ok   decode patched.aac: $(cat cmd.err)"
fi
rm -f out.wav

# An HLS playlist is no file: the line says how to open it. ftp:// is a path.
url="$base/hls_aac44/index.m3u8"
for command in decode play tags; do
    expect "$command" "$url" "quarrytone: $(quote "$url"): 1005 Unknown file format\\. \\(an HLS playlist: open it as hls://$(quote "$url")\\)"
done
expect decode "ftp://127.0.0.1/x.mp3" "quarrytone: ftp://127\\.0\\.0\\.1/x\\.mp3: 1006 File open error\\."

if [ "$failures" -ne 0 ]; then
    echo "host_error_causes: $failures failed"
    exit 1
fi
echo "host_error_causes: ok"
