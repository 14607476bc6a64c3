#!/usr/bin/env bash
# M4A files with one sample table damaged (tests/scripts/media_fixtures.py,
# "Damaged table entries and counts"): the 10 s chirp in one chunk (faststart,
# stereo and mono), in chunks of 7, 13 and 50 samples and with 64-bit chunk
# offsets, each with one "stsz" entry off by 1 to 10,000 bytes (or two, also
# by amounts that make up for each other), an entry count one too high or too
# low, a damaged "stts" delta, or "stsc" entries that do not start at chunk 1
# or do not rise. Against the undamaged file's decode and
# ffmpeg's and faad's decodes of the damaged file:
# - `decode` exits 0 without a "cut short" line (the file is whole), and the
#   frames it prints, the frames it writes and the duration `tags` gives are
#   the undamaged file's;
# - block by block every block is the undamaged file's at its place (or
#   silence in place of what is lost, two blocks at most), and no fewer blocks
#   are the undamaged file's than in ffmpeg's or faad's decode
#   (compressed_audio.py recovered).
# Then the faststart file cut inside its first frames (its "moov" whole):
# `decode` writes its whole AAC frames with the cut-short line, `tags` agrees,
# and none of ffmpeg's or faad's blocks is the undamaged file's beyond them
# (cut inside frame 0, both fail with that cause);
# a frame that does not decode: the line that says what was lost and where;
# and a file whose "moov" (at its end) is cut off: 1005 with that cause.
# Under the sanitizers three of the files run.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
"$PYTHON" -c 'import numpy' 2>/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"
make() { "$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" "$@"; }

# LAYOUT DAMAGE...
table="chirp44_fs sz200p1 sz200m1 sz200p50 sz200p10000 sz200m100 sz5p1 sz431p3 nstszp1 nstszm1 nstcop1 nstscp1 nsttsp1 nsttsm1 dt0 fc2 sz100p7+sz300m7
chirpm44_fs sz200p1 sz5p1 sz200m1 nstszp1 sz100m5776+sz351p5776
chirp44_c7 sz200p1 sz200m1 sz6p1 nstcom1 nstscm1 fc5a000001 fc2 so
chirp44_c13 sz200p10000 sz12m1 nstcop1 nstcom1 fc2 so dt0
chirp44_c50 sz200p50 sz149m7 so fc0 nstszm1
chirp44_co64 sz200p1 sz201m1 nco64p1 nco64m1 fc2"
cuts="0:45 1:0 1:5 2:3 3:1"
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    table="chirp44_fs sz200p1 nstszp1
chirp44_c7 fc5a000001"
    cuts="2:3"
fi

failed=0
while read -r layout kinds <&3; do
    for kind in $kinds; do
        name="$layout-t$kind.m4a"
        make "$layout.m4a" "$name" || exit $?
        in="$fixtures/$name"
        # The undamaged file's decode, untrimmed (a mono file's one channel on
        # both sides, as the host writes it).
        if [ ! -f "$layout.raw" ]; then
            mix=(-ac 2)
            case "$layout" in chirpm*) mix=(-af 'pan=stereo|c0=c0|c1=c0') ;; esac
            ffmpeg -nostdin -v error -ignore_editlist 1 -i "$fixtures/$layout.m4a" "${mix[@]}" -f s16le -y "$layout.raw"
        fi
        ffmpeg -nostdin -v quiet -err_detect ignore_err -i "$in" -f wav -y "$name.ffmpeg.wav" || true
        others=()
        [ -s "$name.ffmpeg.wav" ] && others+=("$name.ffmpeg.wav:1024")
        if command -v faad >/dev/null; then
            faad -q -o "$name.faad.wav" "$in" >/dev/null 2>&1 || true
            [ -s "$name.faad.wav" ] && others+=("$name.faad.wav:1024")
        fi
        status=0
        out="$("$QT_HOST" decode "$in" "$name.wav" 2>&1)" || status=$?
        printed="$(sed -n 's/.* Hz, \([0-9]*\) frames = .*/\1/p' <<<"$out")"
        written="$(sed -n 's/.*, \([0-9]*\) frames written to .*/\1/p' <<<"$out")"
        tagged="$("$QT_HOST" tags "$in" 2>&1 | sed -n 's/^duration: \([0-9]*\) frames.*/\1/p' || true)"
        expected=$(($(stat -c %s "$layout.raw") / 4))
        echo "$name: exit $status, printed $printed, written $written, tags $tagged, expected $expected"
        if [ "$status" != 0 ] || grep -q 'cut short' <<<"$out" || [ "$printed" != "$expected" ] ||
            [ "$written" != "$expected" ] || [ "$tagged" != "$expected" ]; then
            echo "$name: wrong: $out"
            failed=1
            continue
        fi
        result="$("$PYTHON" "$check" recovered "$name.wav" "$layout.raw" "${others[@]}" 2>&1)" || failed=1
        echo "$result"
        # A wrong entry costs at most its own frame and the next.
        silent="$(sed -n 's/^recovered: .* blocks equal the reference, \([0-9]*\) silent$/\1/p' <<<"$result")"
        if [ -z "$silent" ] || [ "$silent" -gt 2 ]; then
            echo "$name: ${silent:-?} silent blocks"
            failed=1
        fi
    done
done 3<<<"$table"

# The faststart file cut inside its first AAC frames (FRAME:BYTES: cut BYTES
# into frame FRAME): its whole frames decode.
make chirp44_fs.m4a
[ -f chirp44_fs.raw ] ||
    ffmpeg -nostdin -v error -ignore_editlist 1 -i "$fixtures/chirp44_fs.m4a" -f s16le -ac 2 -y chirp44_fs.raw
for cut in $cuts; do
    frame="${cut%:*}"
    into="${cut#*:}"
    name="chirp44_fs-head$frame-$into.m4a"
    "$PYTHON" - "$fixtures/chirp44_fs.m4a" "$name" "$frame" "$into" <<'EOF'
import sys
sys.path.insert(0, __import__("os").environ["QT_SOURCE_DIR"] + "/tests/scripts")
import media_fixtures
data = open(sys.argv[1], "rb").read()
at = media_fixtures.sample_offsets(data)
open(sys.argv[2], "wb").write(data[:at[int(sys.argv[3])] + int(sys.argv[4])])
EOF
    ffmpeg -nostdin -v quiet -err_detect ignore_err -i "$name" -f wav -y "$name.ffmpeg.wav" || true
    others=()
    [ -s "$name.ffmpeg.wav" ] && others+=("$name.ffmpeg.wav:1024")
    if command -v faad >/dev/null; then
        faad -q -o "$name.faad.wav" "$name" >/dev/null 2>&1 || true
        [ -s "$name.faad.wav" ] && others+=("$name.faad.wav:1024")
    fi
    status=0
    out="$("$QT_HOST" decode "$name" "$name.wav" 2>&1)" || status=$?
    if [ "$frame" = 0 ]; then
        # No whole frame: decode and tags fail alike, with the cause.
        tagsOut="$("$QT_HOST" tags "$name" 2>&1)" && failed=1
        echo "$name: exit $status: $out / tags: $tagsOut"
        cause='1005 Unknown file format. (an MP4 file cut before its first whole AAC frame: its sample table names 432)'
        if [ "$status" = 0 ] || ! grep -qF "$cause" <<<"$out" || ! grep -qF "$cause" <<<"$tagsOut"; then failed=1; fi
        continue
    fi
    written="$(sed -n 's/.*, \([0-9]*\) frames written to .*/\1/p' <<<"$out")"
    tagged="$("$QT_HOST" tags "$name" 2>&1 | sed -n 's/^duration: \([0-9]*\) frames.*/\1/p' || true)"
    expected=$((frame * 1024))
    echo "$name: exit $status, written $written, tags $tagged, expected $expected"
    if [ "$status" != 0 ] || ! grep -q "cut short: the audio ends at $expected of 442368 frames" <<<"$out" ||
        [ "$written" != "$expected" ] || [ "$tagged" != "$expected" ]; then
        echo "$name: wrong: $out"
        failed=1
        continue
    fi
    "$PYTHON" "$check" recovered "$name.wav" chirp44_fs.raw "${others[@]}" || failed=1
done

# Frames that cannot be decoded are silence in their place, and `decode`
# says how many and where on a line of its own (bytes flipped in AAC frame 130).
make chirp44-frame.m4a
status=0
out="$("$QT_HOST" decode "$fixtures/chirp44-frame.m4a" frame.wav 2>&1)" || status=$?
echo "chirp44-frame.m4a: exit $status: $out"
if [ "$status" != 0 ] ||
    ! grep -q '^[^ ]*chirp44-frame.m4a: damaged: 1024 frames lost, silence in their place between frames 133120 and 134144$' <<<"$out"; then
    failed=1
fi

# "moov" last, cut off with the second half of the file.
make chirp44.m4a
head -c 80000 "$fixtures/chirp44.m4a" >moov-lost.m4a
status=0
out="$("$QT_HOST" decode moov-lost.m4a moov-lost.wav 2>&1)" || status=$?
echo "moov-lost.m4a: exit $status: $out"
if [ "$status" = 0 ] || ! grep -q '1005 Unknown file format. (.*moov atom.* is missing' <<<"$out"; then
    failed=1
fi
[ "$failed" = 0 ] && echo "ok"
exit "$failed"
