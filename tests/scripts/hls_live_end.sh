#!/usr/bin/env bash
# quarrytone play of a live "hls://" stream that its playlist ends: five AAC
# segments of 2 s (44.1 kHz, MPEG-TS, target duration 2), listed by the HLS
# tests' python server as a growing playlist that gains segments only once its
# newest was asked for (so the stream is never ahead of its client, however busy
# the machine), then EXT-X-ENDLIST. `play SOURCE OUT` ends with the stream, at
# --pace 0 and at --pace 1: it writes what `decode SOURCE OUT` gives (a fresh
# server each run), from the block of its first sounding frame to its last frame,
# every frame between the 64-frame fades exactly, then less than one block (512
# frames) of silence. `decode` holds the frames ffmpeg decodes from the same
# segments listed on demand, within one coded frame at each end. (`play` is
# bounded at 30 s: a stream that never ends writes silence to there.)
# Cases: the listed durations as ffmpeg wrote them, halved, doubled, three
# quarters of them, and whole seconds; with and without PLAYLIST-TYPE EVENT; the
# end brought by the reload that lists the last segment, by the one after it
# (alone), or with two new segments at once; and at --pace 1 a playlist that
# lists all but the end at first, and one whose last segment comes with the end.
# Under the sanitizers two cases run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare

# name  extinf  type  window  follow_by  end_late  pace
cases="exact_event exact EVENT 1 1 false 0
halved_event halved EVENT 1 1 false 0
doubled_event doubled EVENT 1 1 false 0
fraction_event fraction EVENT 1 1 false 0
whole_live whole - 1 1 false 0
exact_live exact - 1 1 false 0
alone_event exact EVENT 2 1 true 0
two_at_end_live doubled - 1 2 false 0
listed_event_paced exact EVENT 5 1 true 1
last_with_end_live_paced halved - 4 1 false 1"
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    cases="$(grep -E '^(exact_event|two_at_end_live) ' <<<"$cases")"
fi

mkdir seg
ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=9.95:r=44100" -af volume=0.35 -ac 2 -c:a aac -b:a 128k \
    -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "seg/s_%d.ts" seg/all.m3u8
[ "$(grep -c '^#EXTINF' seg/all.m3u8)" = 5 ] || { echo "ffmpeg did not cut five segments:"; cat seg/all.m3u8; exit 1; }
ffmpeg -nostdin -v error -i seg/all.m3u8 -f s16le -ac 2 -ar 48000 -y ffmpeg.raw

# seg/KIND.m3u8: the segments with their listed durations changed.
"$PYTHON" - seg/all.m3u8 <<'PY'
import re, sys

text = open(sys.argv[1]).read()
for kind, change in [("exact", lambda d: "%.6f" % d), ("halved", lambda d: "%.6f" % (d / 2)),
                     ("doubled", lambda d: "%.6f" % (d * 2)), ("fraction", lambda d: "%.6f" % (d * 0.75)),
                     ("whole", lambda d: "%d" % round(d))]:
    edited = re.sub(r"^#EXTINF:([0-9.]+),", lambda m: "#EXTINF:%s," % change(float(m.group(1))), text, flags=re.M)
    open(sys.argv[1].replace("all", kind), "w").write(edited)
PY

# serve DIR CONFIG_JSON: a server of its own for one run, in DIR; its URL in
# DIR/base, its pid in DIR/pid.
serve() {
    local dir="$1" port="" deadline=$((SECONDS + 600))
    printf '%s\n' "$2" > "$dir/config.json"
    : > "$dir/server.out"
    mkdir -p "$dir/logs"
    "$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/hls/hls_server.py" "$dir/config.json" "$dir/logs" \
        > "$dir/server.out" 2>&1 &
    echo $! > "$dir/pid"
    while [ "$SECONDS" -lt "$deadline" ]; do
        port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$dir/server.out")"
        [ -n "$port" ] && break
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "the HLS server did not start:"; cat "$dir/server.out"; return 1; }
    echo "http://127.0.0.1:$port" > "$dir/base"
}
unserve() {
    kill "$(cat "$1/pid")" 2>/dev/null || true
    wait "$(cat "$1/pid")" 2>/dev/null || true
}
servers=()
trap 'for d in "${servers[@]}"; do unserve "$d"; done' EXIT

# run NAME ...: decode and play, each from a fresh live stream; writes NAME/ok.
run() {
    local name="$1" extinf="$2" type="$3" window="$4" by="$5" late="$6" pace="$7" config typed=""
    [ "$type" = - ] || typed=", \"type\": \"$type\""
    config="{\"root\": \"$PWD/$name\", \"live\": {\"dir\": \"$PWD/seg\", \"playlist\": \"$extinf.m3u8\",
      \"window\": $window, \"grow\": true, \"follow\": true, \"follow_by\": $by, \"end_after\": 4,
      \"end_late\": $late, \"target\": 2$typed}}"
    mkdir -p "$name/d" "$name/p" "$name/tmp"
    serve "$name/d" "$config"
    TMPDIR="$PWD/$name/tmp" timeout 600 "$QT_HOST" decode "hls://$(cat "$name/d/base")/live.m3u8" "$name/dec.wav" \
        2> "$name/decode.txt" || { echo "FAIL $name: decode: $(cat "$name/decode.txt")"; unserve "$name/d"; return 1; }
    unserve "$name/d"
    serve "$name/p" "$config"
    TMPDIR="$PWD/$name/tmp" timeout 600 "$QT_HOST" play "hls://$(cat "$name/p/base")/live.m3u8" "$name/out.wav" \
        --pace "$pace" --seconds 30 2> "$name/play.txt" || { echo "FAIL $name: play: $(cat "$name/play.txt")"; unserve "$name/p"; return 1; }
    unserve "$name/p"
    [ -z "$(ls -A "$name/tmp")" ] || { echo "FAIL $name: left in the temporary folder: $(ls -A "$name/tmp")"; return 1; }
    touch "$name/ok"
}

# The cases run at once, each with its servers: the stream's pace is its
# reloads', not the machine's.
pids=()
names=()
while read -r name rest; do
    servers+=("$name/d" "$name/p")
    run "$name" $rest > "$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
done <<<"$cases"
failures=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || true
    cat "${names[$i]}.log"
    [ -e "${names[$i]}/ok" ] || failures=$((failures + 1))
done

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" ffmpeg.raw "${names[@]}" <<'PY' || failures=$((failures + 1))
import os
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import wav_float

block, fade = 512, 64
reference = len(np.fromfile(sys.argv[2], dtype="<i2")) // 2
failed = 0
for name in sys.argv[3:]:
    if not os.path.exists(f"{name}/ok"):
        continue
    src, played, first, audio, problems = wav_float.played_span(f"{name}/out.wav", f"{name}/dec.wav", block, fade)
    # One coded frame at 44.1 kHz is 1115 frames at 48 kHz.
    if abs(src - reference) > 1115:
        problems.append(f"decode gives {src} frames, ffmpeg {reference}")
    print(f"{'FAIL ' if problems else ''}{name}: decode {src} frames (ffmpeg {reference}), play {played}"
          f" = {audio} {'+' if played >= audio else '-'} {abs(played - audio)}"
          + (": " + "; ".join(problems) if problems else ""))
    failed += bool(problems)
sys.exit(failed)
PY
[ "$failures" = 0 ]
