#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP during play and decode of a local file, of an
# http:// download and of an hls:// stream: the host dies of the signal (exit
# 128 + N), and nothing of the command is left: $TMPDIR holds nothing (the
# downloads and segments in the command's temporary folder included), there
# is no OUT and no temporary OUT beside it.
#
# The signal is sent once the command is where it should be caught, a
# condition seen from outside, never after a fixed time:
# - play of a local file at real time: once OUT's temporary file holds audio;
# - a download or a stream whose server stalls (the HLS tests' server, on
#   127.0.0.1): once the download's file or a segment's file is in the
#   temporary folder and OUT's temporary file is there;
# - decode of a local file, which would end before any signal could reach it:
#   a preloaded library (hold_output_write.c) holds its first write to OUT's
#   temporary file until the signal has been handled;
# - decode of an hls:// playlist whose server never answers, which holds the
#   main thread in the request (60 s): once the server has the connection.
# Every wait has a deadline of 600 s that only guards against a hang.
set -euo pipefail
source "$QT_SOURCE_DIR/tests/scripts/hls_support.bash"
hls_prepare hls_aac44
command -v cc >/dev/null || { echo "no C compiler for the hold library: skipped"; exit 77; }
cc -shared -fPIC -O1 -o hold.so "$QT_SOURCE_DIR/tests/scripts/hold_output_write.c" -ldl

sox -D -n -r 44100 -c 2 -b 16 local.wav synth 120 sine 440
mkdir -p root out
cp -r "$fixtures/hls_aac44" root/hls_aac44
cp local.wav root/stall.wav
# The first segment arrives, the second stalls after a few bytes; the file
# download stalls after 2 MB (12 s of audio).
segment="$(grep -v '^#' root/hls_aac44/index.m3u8 | sed -n 2p)"
hls_serve "{\"root\": \"$PWD/root\", \"faults\": {
  \"/hls_aac44/$segment\": {\"stall_after\": 1000},
  \"/stall.wav\": {\"stall_after\": 2000000}}}"

# A server that takes every connection and never answers.
mkdir -p logs/silent
printf '{"connections": [[{"stall": true}]]}\n' > silent.json
: > silent.out  # read below, perhaps before the server's process opens it
"$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/network/fault_server.py" silent.json logs/silent > silent.out 2>&1 &
silent_pid=$!
trap 'kill "$hls_server_pid" "$silent_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
silent_port=""
for _ in $(seq 6000); do
    silent_port="$(sed -n 's/^port \([0-9]*\)$/\1/p' silent.out)"
    [ -n "$silent_port" ] && break
    sleep 0.1
done
[ -n "$silent_port" ] || { echo "the fault server did not start: $(cat silent.out)"; exit 1; }

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

# until CONDITION...: true once the command succeeds; false after 600 s or
# when the host has ended.
until_seen() {
    local _
    for _ in $(seq 6000); do
        "$@" && return 0
        kill -0 "$host" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

temporary_output() { ls -A out | grep -E '^\.out\.wav\.quarrytone-' | head -1; }
has_output() { [ -n "$(temporary_output)" ]; }
output_has_audio() {
    local name
    name="$(temporary_output)"
    [ -n "$name" ] && [ "$(stat -c %s "out/$name" 2>/dev/null || echo 0)" -gt 100000 ]
}
# A download's file or a segment's file ("file<N>XXXXXX") in the temporary folder.
has_download() { [ -n "$(find tmp -type f -name 'file*' 2>/dev/null | head -1)" ]; }
downloading() { has_download && has_output; }

# run SIGNAL CONDITION [ENV...] -- HOST ARGUMENTS...
run() {
    local signal="$1" condition="$2"
    shift 2
    local environment=()
    while [ "$1" != "--" ]; do
        environment+=("$1")
        shift
    done
    shift
    local what="$*"
    rm -rf out/* out/.??* tmp/* tmp/.??* hold.marker
    # A background job of a script ignores SIGINT; the host is started with
    # the default, as from a terminal.
    env "${environment[@]}" "$PYTHON" -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$QT_HOST" "$@" > host.out 2> host.err &
    host=$!
    if ! until_seen "$condition"; then
        local status=0
        wait "$host" || status=$?
        fail "$what: ended (exit $status) before it could be signalled: $(cat host.err)"
        return
    fi
    local sent
    sent=$(date +%s%N)
    kill -s "$signal" "$host"
    local status=0
    wait "$host" || status=$?
    # Shown, never judged: how long the cleanup took.
    local ms=$(( ($(date +%s%N) - sent) / 1000000 ))
    local number
    number="$(kill -l "$signal")"
    if [ "$status" -ne $((128 + number)) ]; then
        fail "$what, SIG$signal: exit $status, not $((128 + number)): $(cat host.err)"
    elif [ -n "$(ls -A tmp)" ]; then
        fail "$what, SIG$signal: left in \$TMPDIR: $(find tmp | tr '\n' ' ')"
    elif [ -n "$(ls -A out)" ]; then
        fail "$what, SIG$signal: left beside OUT: $(ls -A out | tr '\n' ' ')"
    else
        echo "ok   $what: SIG$signal, exit $status, nothing left ($ms ms)"
    fi
}

held() { [ -e hold.marker ]; }
silent_has_connection() { grep -q '^connection' logs/silent/log.txt 2>/dev/null; }
hold=("LD_PRELOAD=$PWD/hold.so" "QT_HOLD_MARKER=$PWD/hold.marker" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")

run INT output_has_audio -- play local.wav out/out.wav
run TERM held "${hold[@]}" -- decode local.wav out/out.wav
run HUP downloading -- play "$base/stall.wav" out/out.wav
run INT downloading -- decode "$base/stall.wav" out/out.wav
run TERM downloading -- play "hls://$base/hls_aac44/index.m3u8" out/out.wav
run HUP downloading -- decode "hls://$base/hls_aac44/index.m3u8" out/out.wav
rm -f logs/silent/log.txt
run INT silent_has_connection -- decode "hls://http://127.0.0.1:$silent_port/index.m3u8" out/out.wav

if [ "$failures" -ne 0 ]; then
    echo "signal_cleanup: $failures failed"
    exit 1
fi
echo "signal_cleanup: ok"
