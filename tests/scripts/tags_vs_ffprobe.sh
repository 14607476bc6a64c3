#!/usr/bin/env bash
# quarrytone tags against ffprobe's reading of the same files: title, artist,
# album and track (and BPM where ffprobe shows one) of MP3 files tagged by
# ffmpeg (ID3v2.3 and 2.4, UTF-16 and UTF-8 text, a track "5/12") and by lame
# (ID3v1.1 and ID3v2).
set -euo pipefail
command -v ffprobe >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
fixtures="$QT_TEST_TMP_DIR/fixtures"
names="tagged_v23.mp3 tagged_v24.mp3 lame_v1.mp3 lame_v2.mp3"
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

for name in $names; do
    in="$fixtures/$name"
    "$QT_HOST" tags "$in" >"$name.tags"
    ffprobe -v error -show_format -of json "$in" >"$name.json"
    "$PYTHON" - "$name" "$name.tags" "$name.json" <<'PY'
import json, sys
name, ours_path, probe_path = sys.argv[1:4]
ours = {}
for line in open(ours_path, encoding="utf-8"):
    key, _, value = line.rstrip("\n").partition(": ")
    ours[key] = value
tags = {k.lower(): v for k, v in json.load(open(probe_path))["format"].get("tags", {}).items()}
expected = {"title": tags.get("title"), "artist": tags.get("artist"), "album": tags.get("album"),
            "track": tags.get("track", "").split("/")[0] or None}
if "tbpm" in tags:
    expected["bpm"] = tags["tbpm"]
failures = []
for key, want in expected.items():
    if want is None:
        failures.append(f"ffprobe shows no {key}")
    elif ours.get(key) != want:
        failures.append(f"{key}: ours {ours.get(key)!r}, ffprobe {want!r}")
if failures:
    sys.exit(f"{name}: " + "; ".join(failures))
print(f"{name}: " + ", ".join(f"{k} {v!r}" for k, v in expected.items()))
PY
done
echo "ok"
