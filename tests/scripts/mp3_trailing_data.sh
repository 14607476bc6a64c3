#!/usr/bin/env bash
# quarrytone decode and tags of MP3 files with metadata after their audio, as
# taggers write it: APEv2 with a binary cover (a PNG of random pixels, full of
# FF FA / FF FB pairs), APEv1 with text only, Lyrics3 v2.00 before ID3v1,
# ID3v2.4 with a footer, ffmpeg's ID3v2.4 (no footer) appended, ID3v1 after
# APEv2; each after a 2-minute and a 3-second file. The decode equals that of
# the file without the metadata, frames and samples; tags prints the tags that
# are read (ID3v1 where there is one, else an ID3v2 tag where the audio ends;
# nothing of APE or Lyrics3), and the duration of a metadata-only open.
set -euo pipefail
command -v sox >/dev/null && command -v lame >/dev/null && command -v ffmpeg >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf out && mkdir out
fixtures="$QT_TEST_TMP_DIR/fixtures"
names="trail_cover.png"
for seconds in 120 3; do
    names="$names trail_$seconds.mp3"
    for kind in ape_cover ape_text lyrics3 id3v2_footer id3v2_plain id3v1_after_ape; do
        names="$names trail_${kind}_$seconds.mp3"
    done
done
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

"$PYTHON" - "$QT_HOST" "$fixtures" <<'PY'
import filecmp, os, re, subprocess, sys

host, fixtures = sys.argv[1:3]
picture = f"{os.path.getsize(os.path.join(fixtures, 'trail_cover.png'))} bytes"
NONE = "(none)"
v1 = {"title": "Quarry V1", "artist": "Stone Mason", "album": "Tests in Stone", "comment": "hewn by hand",
      "bpm": NONE, "track": "7", "picture": NONE}
nothing = {key: NONE for key in v1}
# kind: (the tags printed, the metadata-only duration: "all" frames, or the
# Info frame's count, one frame fewer, where an ID3v1 tag makes the open use it)
TABLE = {
    "ape_cover": (nothing, "all"),
    "ape_text": (nothing, "all"),
    "lyrics3": (v1, "info"),
    "id3v2_footer": (dict(nothing, title="Footer Caf\u00e9", artist="Stone Mason", picture=picture), "all"),
    "id3v2_plain": (dict(nothing, title="Quarry Caf\u00e9", artist="Stone Mason", album="Tests in Stone", bpm="120",
                         track="5", picture=picture), "all"),
    "id3v1_after_ape": (v1, "info"),
}

failures = []


def decode(name):
    out = os.path.join("out", name + ".wav")
    done = subprocess.run([host, "decode", os.path.join(fixtures, name), out], capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(f"decode {name}: {done.stderr.strip()}")
        return None, None
    frames = int(re.search(r"(\d+) frames written", done.stderr).group(1))
    return out, frames


for seconds in (120, 3):
    base_wav, base_frames = decode(f"trail_{seconds}.mp3")
    if base_wav is None:
        continue
    for kind, (tags, duration) in TABLE.items():
        name = f"trail_{kind}_{seconds}.mp3"
        failed_before = len(failures)
        wav, frames = decode(name)
        if wav is not None:
            same = frames == base_frames and filecmp.cmp(base_wav, wav, shallow=False)
            if not same:
                failures.append(f"{name}: {frames} frames decoded, {base_frames} without the metadata"
                                + ("" if frames != base_frames else ", samples differ"))
            os.unlink(wav)
        done = subprocess.run([host, "tags", os.path.join(fixtures, name)], capture_output=True, text=True)
        if done.returncode != 0:
            failures.append(f"tags {name}: {done.stderr.strip()}")
            continue
        lines = dict(line.split(": ", 1) for line in done.stdout.splitlines())
        n = base_frames if duration == "all" else base_frames - 1152
        want = dict(tags, format="MP3 (format kind 0)", rate="44100 Hz", duration=f"{n} frames = {n / 44100:.3f} s",
                    stems=NONE)
        wrong = [f"{key}: {lines.get(key)!r}, expected {value!r}" for key, value in want.items() if lines.get(key) != value]
        if wrong:
            failures.append(f"tags {name}: " + "; ".join(wrong))
        print(("FAILED  " if len(failures) > failed_before else "ok      ") +
              f"{name}: {frames} frames, title {lines.get('title')!r}")
    os.unlink(base_wav)

if failures:
    sys.exit("\n".join(failures))
PY
echo "mp3_trailing_data: ok"
