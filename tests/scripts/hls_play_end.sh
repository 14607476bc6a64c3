#!/usr/bin/env bash
# quarrytone play of on-demand HLS streams to their end, at --pace 0 (each block
# once the player has read what it needs, so nothing depends on the load).
# Streams of a 440 Hz tone at -9 dBFS, 0.5, 0.923, 7.339 and 10.027 s long,
# cut by ffmpeg into 2 s segments with AAC and with MP3, one encrypted with
# AES-128; AAC served over http on 127.0.0.1, MP3 read from files:
# - `play` writes what `decode IN OUT` gives, from the block of its first
#   sounding frame to its last frame: every frame between the 64-frame fades
#   exactly, then less than one block (512 frames) of silence;
# - `decode IN` prints the listed total to the nearest frame (the encoders'
#   padding makes the audio longer), within 2048 frames of what plays;
# - a playlist whose durations claim half the audio's length still plays all
#   of it; one listing 0.0106 s (509 frames) fails with "2000 File is too
#   short.", one listing 0.0107 s (514 frames) plays its 0.5 s whole;
# - playlists that list segments longer or shorter than their audio (the
#   first, a middle, the last or every segment at twice its length, the first
#   at half of it, the first 3 s too long, each before the last 1 s too long,
#   one 1 s too short)
#   play what `decode IN OUT` gives and end, as above: the player follows the
#   frames the segments hold, not their listed times.
# Under the sanitizers three of the streams run, the edited playlists and two
# of the listed-length edits.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare
command -v openssl >/dev/null || { echo "openssl is not installed: skipped"; exit 77; }

# name seconds codec [key]
cases="aac_0.5 0.5 aac
aac_0.923 0.923 aac
aac_7.339 7.339 aac
aac_10.027 10.027 aac
mp3_0.5 0.5 mp3
mp3_0.923 0.923 mp3
mp3_7.339 7.339 mp3
mp3_10.027 10.027 mp3
key_7.339 7.339 aac key"
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    cases="$(grep -E '^(aac_0.5|mp3_7.339|key_7.339) ' <<<"$cases")"
fi

# root/NAME/index.m3u8 for every case, by one ffmpeg run (the issue's recipe:
# a tone, 2 s segments, on demand; the key one with a random key).
inputs=()
outputs=()
i=0
while read -r name seconds codec key; do
    mkdir -p "root/$name"
    inputs+=(-f lavfi -i "sine=f=440:d=$seconds:r=48000")
    outputs+=(-map "$i" -af volume=0.35 -ac 2)
    if [ "$codec" = mp3 ]; then outputs+=(-c:a libmp3lame -b:a 128k); else outputs+=(-c:a aac); fi
    if [ "$key" = key ]; then
        openssl rand 16 > "root/$name/key.bin"
        printf 'key.bin\n%s\n' "$PWD/root/$name/key.bin" > "root/$name/keyinfo"
        outputs+=(-hls_key_info_file "root/$name/keyinfo")
    fi
    outputs+=(-f hls -hls_time 2 -hls_playlist_type vod "root/$name/index.m3u8")
    i=$((i + 1))
done <<<"$cases"
ffmpeg -nostdin -v error "${inputs[@]}" "${outputs[@]}"

# Durations that claim half the audio; a 0.5 s stream listed as 509 and as 514
# frames (the first case is a 0.5 s one in every build).
edited="${cases%%$'\n'*}"
edited="${edited%% *}"
mkdir root/edited root/tiny
"$PYTHON" - "root/$(grep -oE '^(aac|mp3)_7.339' <<<"$cases" | head -1)/index.m3u8" root/edited/half.m3u8 \
    "root/$edited/index.m3u8" root/tiny <<'PY'
import os, re, sys

def edit(source, target, duration):
    text = open(source).read()
    base = os.path.relpath(os.path.dirname(source), os.path.dirname(target))
    text = re.sub(r"^(index\d+\.ts)$", lambda m: base + "/" + m.group(1), text, flags=re.M)
    text = re.sub(r"^#EXTINF:([0-9.]+),", lambda m: "#EXTINF:%s," % duration(float(m.group(1))), text, flags=re.M)
    open(target, "w").write(text)

edit(sys.argv[1], sys.argv[2], lambda d: "%.6f" % (d / 2))
edit(sys.argv[3], sys.argv[4] + "/509.m3u8", lambda d: "0.0106")
edit(sys.argv[3], sys.argv[4] + "/514.m3u8", lambda d: "0.0107")

# Listed lengths of single segments: (name, [(segment, new length from old)]);
# segment -1 is the last, "before" every segment before the last.
segments = len(re.findall(r"^#EXTINF:", open(sys.argv[1]).read(), re.M))
listed = [
    ("first_2x", [(0, lambda d: d * 2)]),
    ("middle_2x", [(1, lambda d: d * 2)]),
    ("last_2x", [(segments - 1, lambda d: d * 2)]),
    ("first_plus_3s", [(0, lambda d: d + 3)]),
    ("before_plus_1s", [(i, lambda d: d + 1) for i in range(segments - 1)]),
    ("first_half", [(0, lambda d: d / 2)]),
    ("all_2x", [(i, lambda d: d * 2) for i in range(segments)]),
    ("middle_minus_1s", [(1, lambda d: d - 1)]),
]
for name, changes in listed:
    counter = iter(range(segments))
    table = dict(changes)
    def change(d, table=table, counter=counter):
        index = next(counter)
        return "%.6f" % (table[index](d) if index in table else d)
    edit(sys.argv[1], f"{os.path.dirname(sys.argv[2])}/{name}.m3u8", change)
PY
hls_serve "{\"root\": \"$PWD/root\"}"
failures=0

# run NAME PLAYLIST: decode (without and with OUT) and play; AAC over http, MP3
# from its files. The line "NAME PLAYLIST FRAMES" goes to runs.txt, FRAMES the
# figure of `decode IN`.
: > runs.txt
run() {
    local name="$1" playlist="$2" source listed
    case "$playlist" in
        mp3_*) source="hls://file://$PWD/root/$playlist" ;;
        *) source="hls://$base/$playlist" ;;
    esac
    if ! timeout 600 "$QT_HOST" decode "$source" 2> listed.txt ||
        ! timeout 600 "$QT_HOST" decode "$source" "$name.dec.wav" 2> decode.txt ||
        ! timeout 600 "$QT_HOST" play "$source" "$name.out.wav" --pace 0 2> play.txt; then
        echo "FAIL $name: $(cat listed.txt decode.txt play.txt 2>/dev/null)"
        return 1
    fi
    listed=$(sed -n 's/.* Hz, \([0-9]*\) frames = .*nothing written$/\1/p' listed.txt)
    [ -n "$listed" ] || { echo "FAIL $name: $(cat listed.txt)"; return 1; }
    echo "$name root/$playlist $listed" >> runs.txt
}

while read -r name _; do
    run "$name" "$name/index.m3u8" || failures=$((failures + 1))
done <<<"$cases"
run half edited/half.m3u8 || failures=$((failures + 1))
listed_edits="first_2x middle_2x last_2x all_2x first_plus_3s before_plus_1s first_half middle_minus_1s"
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    listed_edits="first_2x before_plus_1s"
fi
for name in $listed_edits; do
    run "$name" "edited/$name.m3u8" || failures=$((failures + 1))
done
run tiny514 tiny/514.m3u8 || failures=$((failures + 1))

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" runs.txt <<'PY' || failures=$((failures + 1))
import re
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import wav_float

block, fade = 512, 64
failed = 0
for line in open(sys.argv[2]):
    name, playlist, listed = line.split()
    listed = int(listed)
    total = sum(float(d) for d in re.findall(r"^#EXTINF:([0-9.]+),", open(playlist).read(), re.M))
    src, played, first, audio, problems = wav_float.played_span(f"{name}.out.wav", f"{name}.dec.wav", block, fade)
    if listed != round(total * 48000):
        problems.append(f"decode IN gives {listed} frames for {total} s listed")
    elif playlist.endswith("/index.m3u8") and abs(listed - played) > 2048:
        problems.append(f"decode IN gives {listed} frames, {abs(listed - played)} from what plays")
    print(f"{'FAIL ' if problems else ''}{name}: decode {src} frames (first sound at {first}), play {played}"
          f" = {audio} {'+' if played >= audio else '-'} {abs(played - audio)}, listed {listed}"
          + (": " + "; ".join(problems) if problems else ""))
    failed += bool(problems)
sys.exit(failed)
PY

# Listed below 512 frames: the player refuses it.
status=0
timeout 600 "$QT_HOST" play "hls://$base/tiny/509.m3u8" short.wav --pace 0 2> short.txt || status=$?
if [ "$status" != 1 ] || ! grep -qF ": 2000 File is too short." short.txt || [ -e short.wav ]; then
    echo "FAIL 509 frames: exit $status, $(cat short.txt)"
    failures=$((failures + 1))
else
    echo "509 frames: $(cat short.txt)"
fi

hls_tmp_is_empty || failures=$((failures + 1))
[ "$failures" = 0 ]
