#!/usr/bin/env bash
# Downloads that fail, and the cause each failure line names (the network
# tests' fault server on 127.0.0.1):
# - a whole body under 16 bytes (Content-Length 0 or 10, or no Content-Length
#   and a close after 0 or 15 bytes) fails as the same bytes on disk do, once
#   the body is in: decode, play and tags exit 1 with "1008 File is too short.
#   (the whole download is N bytes)";
# - 10 s of VBR MP3 (lame -V2) whose Content-Length is 1,000 bytes too big,
#   played (--pace 0) twelve times, six at a time: each run exits 1 with "3
#   Network socket error. No internet? (the server closed the connection after
#   N of N+1000 bytes)", however the failure falls against the player's open.
#   (scripts/stress-download-causes runs hundreds of such failures.)
# No OUT is written and nothing is left in the temporary folder. Under the
# sanitizers six plays run. No wait here is a bound on how long the host takes.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
command -v lame >/dev/null || exit 77
[ -x "${PYTHON:-}" ] || exit 77
rm -rf "$QT_TEST_TMP_DIR"
mkdir -p "$QT_TEST_TMP_DIR/tmp"
cd "$QT_TEST_TMP_DIR"
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
source "$QT_SOURCE_DIR/tests/scripts/play_support.bash"

plays=12
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then plays=6; fi

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

# name  bytes  announced (Content-Length)
tiny="cl0 0 yes
cl10 10 yes
close0 0 no
close15 15 no"
while read -r name bytes announced; do
    body="$(printf '%*s' "$bytes" '' | tr ' ' 'x')"
    if [ "$announced" = yes ]; then
        head="HTTP/1.1 200 OK\\r\\nContent-Type: audio/mpeg\\r\\nContent-Length: $bytes\\r\\n\\r\\n"
    else
        head="HTTP/1.1 200 OK\\r\\nContent-Type: audio/mpeg\\r\\n\\r\\n"
    fi
    play_serve "$name" "{\"connections\": [[{\"send\": \"$head$body\"}, {\"close\": true}]]}"
done <<<"$tiny"

ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=10:r=44100" -ac 2 -y src.wav
lame --quiet -V2 src.wav song.mp3
size=$(stat -c %s song.mp3)
play_serve long "{\"connections\": [[{\"send\": \"$(play_head $((size + 1000)) audio/mpeg)\"},
    {\"send_file\": \"$PWD/song.mp3\"}, {\"close\": true}]]}"

# check WHAT STATUS ERRFILE OUT PATTERN: exit 1, one line matching PATTERN whole, no OUT.
check() {
    local what="$1" status="$2" err="$3" out="$4" pattern="$5"
    if [ "$status" -ne 1 ]; then
        fail "$what: exit $status, not 1: $(cat "$err")"
    elif [ "$(wc -l < "$err")" -ne 1 ] || ! grep -Eqx -- "$pattern" "$err"; then
        fail "$what: the line does not match '$pattern': $(cat "$err")"
    elif [ -n "$out" ] && [ -e "$out" ]; then
        fail "$what: OUT was left"
    else
        echo "ok   $what: $(cat "$err")"
    fi
}

while read -r name bytes _; do
    port_var="port_$name"
    url="http://127.0.0.1:${!port_var}/x.mp3"
    pattern="quarrytone: $(printf '%s' "$url" | sed 's/[.]/\\./g'): 1008 File is too short\\. \\(the whole download is $bytes bytes\\)"
    for command in decode play tags; do
        status=0
        case "$command" in
            decode) "$QT_HOST" decode "$url" "$name.wav" 2> "$name.$command.err" || status=$? ;;
            play) "$QT_HOST" play "$url" "$name.wav" --pace 0 2> "$name.$command.err" || status=$? ;;
            tags) "$QT_HOST" tags "$url" > /dev/null 2> "$name.$command.err" || status=$? ;;
        esac
        check "$command of a body of $bytes bytes ($name)" "$status" "$name.$command.err" "$name.wav" "$pattern"
    done
done <<<"$tiny"

url="http://127.0.0.1:$port_long/song.mp3"
pattern="quarrytone: $(printf '%s' "$url" | sed 's/[.]/\\./g'): 3 Network socket error\\. No internet\\? \\(the server closed the connection after $size of $((size + 1000)) bytes\\)"
pids=()
for k in $(seq "$plays"); do
    "$QT_HOST" play "$url" "long$k.wav" --pace 0 2> "long$k.err" &
    pids+=($!)
    if [ "${#pids[@]}" -ge 6 ] || [ "$k" -eq "$plays" ]; then
        for pid in "${pids[@]}"; do
            status=0
            wait "$pid" || status=$?
            echo "$status" > "status.$pid"
        done
        i=$((k - ${#pids[@]} + 1))
        for pid in "${pids[@]}"; do
            check "play $i of the MP3 whose Content-Length is 1000 too big" "$(cat "status.$pid")" "long$i.err" \
                "long$i.wav" "$pattern"
            i=$((i + 1))
        done
        pids=()
    fi
done

[ -z "$(ls -A tmp)" ] || fail "left in the temporary folder: $(ls -AR tmp)"
[ "$failures" -eq 0 ] || { echo "download_failure_causes: $failures failed"; exit 1; }
echo "download_failure_causes: ok"
