#!/usr/bin/env bash
# M4A files with a damaged sample table or frame (tests/scripts/media_fixtures.py,
# DAMAGES), 44.1 and 48 kHz, one chunk and chunks of 22 samples, and an ADTS
# stream with a damaged frame, against ffmpeg's and faad's decodes:
# - `decode` exits 0, and the frames it prints, the frames it writes and the
#   duration `tags` gives are one number: the undamaged file's frames, or for
#   a file cut short the frames whose bytes are there (as ffmpeg decodes them);
# - block by block against ffmpeg's untrimmed decode of the undamaged file,
#   every block is the same audio at the same place or silence (what is lost
#   keeps its place), and no fewer blocks are recovered than ffmpeg or faad
#   recover from the damaged file (compressed_audio.py recovered).
# Under the sanitizers three of the files run.
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
"$PYTHON" -c 'import numpy' 2>/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
check="$QT_SOURCE_DIR/tests/scripts/compressed_audio.py"

cases=""
for base in chirp44 chirp48 chirp3 chirp44_c22 chirp48_c22; do
    for kind in enlarge flip24 copast comove frame; do
        case "$base:$kind" in *_c22:*) ;; *:copast | *:comove) continue ;; esac
        cases+="$base-$kind.m4a $base.m4a"$'\n'
    done
done
for base in chirp44_fs chirp48_fs; do
    for kind in cut30 cut70; do cases+="$base-$kind.m4a $base.m4a"$'\n'; done
done
cases+="chirp44-frame.aac chirp44.aac"$'\n'
if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    cases="chirp3-enlarge.m4a chirp3.m4a
chirp48_c22-comove.m4a chirp48_c22.m4a
chirp44-frame.aac chirp44.aac"
fi

while read -r name base <&3; do
    [ -n "$name" ] || continue
    "$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" "$name" "$base" || exit $?
    in="$fixtures/$name"
    # Untrimmed (ADTS has no edit list to ignore).
    untrimmed=(-ignore_editlist 1)
    case "$name" in *.aac) untrimmed=() ;; esac
    [ -f "$base.raw" ] || ffmpeg -nostdin -v error "${untrimmed[@]}" -i "$fixtures/$base" -f s16le -ac 2 -y "$base.raw"
    ffmpeg -nostdin -v quiet "${untrimmed[@]}" -i "$in" -f s16le -ac 2 -y "$name.ffmpeg.raw" || true
    others=("$name.ffmpeg.raw")
    if command -v faad >/dev/null; then
        # faad trims the first frame.
        faad -q -o "$name.faad.wav" "$in" >/dev/null 2>&1 || true
        [ -s "$name.faad.wav" ] && others+=("$name.faad.wav:1024")
    fi
    line="$("$QT_HOST" decode "$in" "$name.wav" 2>&1)" || { echo "$name: decode failed: $line"; exit 1; }
    printed="$(sed -n 's/.* Hz, \([0-9]*\) frames = .*/\1/p' <<<"$line")"
    written="$(sed -n 's/.*, \([0-9]*\) frames written to .*/\1/p' <<<"$line")"
    tagged="$("$QT_HOST" tags "$in" 2>&1 | sed -n 's/^duration: \([0-9]*\) frames.*/\1/p')"
    expected=$(( $(stat -c %s "$base.raw") / 4 ))
    case "$name" in *-cut*.m4a) expected=$(( $(stat -c %s "$name.ffmpeg.raw") / 4 )) ;; esac
    echo "$name: printed $printed, written $written, tags $tagged, expected $expected"
    if [ "$printed" != "$written" ] || [ "$tagged" != "$written" ] || [ "$written" != "$expected" ]; then
        echo "$name: the frame counts differ"
        exit 1
    fi
    "$PYTHON" "$check" recovered "$name.wav" "$base.raw" "${others[@]}"
done 3<<<"$cases"
echo "ok"
