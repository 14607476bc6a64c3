#!/usr/bin/env bash
# The 120 BPM drums-with-chords fixture (60 s) as WAV, MP3 (lame) and M4A
# (ffmpeg's aac) through `quarrytone analyze --json`: the same BPM and key as the
# WAV's, and the peak within 0.5 dB of ffmpeg's decode of the same coded file (an
# AAC encode of these drums overshoots to full scale, so the WAV's peak is not
# the reference). The first beat is printed beside the WAV's, not compared: our
# decodes keep the codec's start delay (no gapless trimming), and the first-beat
# search can move to another onset for a shift of a few tens of milliseconds. A
# format the host cannot decode is reported, and makes the test a skip once the
# decodable ones have passed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/analysis_support.bash"
analysis_prepare lame ffmpeg
analysis_fixture wav "drums:bpm=120,seconds=60,chords=3,floor=1,offset=250"
cp "$wav" "$work/track.wav"
lame --quiet -b 192 "$work/track.wav" "$work/track.mp3"
ffmpeg -loglevel error -y -i "$work/track.wav" -c:a aac -b:a 192k "$work/track.m4a"

"$QT_HOST" analyze "$work/track.wav" --json >"$work/track.wav.json"
failed=0
skipped=0
for format in mp3 m4a; do
    if ! "$QT_HOST" analyze "$work/track.$format" --json >"$work/track.$format.json" 2>"$work/track.$format.err"; then
        echo "$format: not decoded by the host: $(cat "$work/track.$format.err")"
        skipped=1
        continue
    fi
    ffmpeg -loglevel error -y -i "$work/track.$format" -c:a pcm_s16le "$work/track.$format.peer.wav"
    "$QT_HOST" analyze "$work/track.$format.peer.wav" --json >"$work/track.$format.peer.json"
    "$PYTHON" - "$format" "$work/track.wav.json" "$work/track.$format.json" "$work/track.$format.peer.json" <<'PY' || failed=1
import json, sys
fmt, reference, coded, peer = sys.argv[1], *(json.load(open(path)) for path in sys.argv[2:5])
checks = {
    "bpm": coded["bpm"] == reference["bpm"],
    "key": coded["key"] == reference["key"],
    "peak": abs(coded["peakDb"] - peer["peakDb"]) <= 0.5,
}
print(f"{fmt}: bpm {coded['bpm']} (wav {reference['bpm']}), key {coded['key'] and coded['key']['musical']} "
      f"(wav {reference['key'] and reference['key']['musical']}), peak {coded['peakDb']:.2f} dB "
      f"(ffmpeg's decode {peer['peakDb']:.2f}), first beat {coded['firstBeatMs']:.2f} ms "
      f"(wav {reference['firstBeatMs']:.2f}): " + ", ".join(k + (" ok" if v else " MISMATCH") for k, v in checks.items()))
sys.exit(0 if all(checks.values()) else 1)
PY
done
[ "$failed" = 0 ] || exit 1
[ "$skipped" = 0 ] || exit 77
