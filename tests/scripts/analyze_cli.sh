#!/usr/bin/env bash
# `quarrytone analyze` as a user runs it:
# - a sox click track at 120 BPM: the text lines and the --json object;
# - the C major chords fixture: key {3, "C", "8B", "1d"};
# - a silent file: "-inf dBFS" and no tempo or key ("none") in text, null in
#   JSON, exit 0; white noise and a sine each have a key;
# - bad files (missing, unreadable, empty, truncated, not audio, a directory,
#   an unknown format, a URL): one line on stderr, nothing on stdout, exit 1;
# - malformed command lines (an unknown option, a missing or non-numeric
#   value): exit 2.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/analysis_support.bash"
analysis_prepare
failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

# A click of 1102 samples of fading noise every 22050 samples (120 BPM), 30 s.
sox -R -D -r 44100 -c 2 -n -b 16 "$work/click.wav" synth 1102s whitenoise fade 0 1102s 1000s \
    pad 0 20948s repeat 59
"$QT_HOST" analyze "$work/click.wav" >"$work/click.txt"
cat "$work/click.txt"
"$PYTHON" - "$work/click.txt" "$work/click.wav" <<'PY' || failed=1
import re, sys
lines = open(sys.argv[1]).read().splitlines()
patterns = [
    r"File: " + re.escape(sys.argv[2]) + r" \(44100 Hz, 30\.000 s\)",
    r"Peak: -?\d+\.\d\d dBFS",
    r"Average: -\d+\.\d\d dBFS \(loud parts -\d+\.\d\d dBFS\)",
    r"BPM: 120\.00",
    r"First beat: \d+\.\d\d ms",
    r"Key: (none|[A-G]#?m? \(\d+[AB], \d+[dm]\))",
]
ok = len(lines) == len(patterns) and all(re.fullmatch(p, l) for p, l in zip(patterns, lines))
if not ok:
    print("the text output does not have the expected lines")
sys.exit(0 if ok else 1)
PY
"$QT_HOST" analyze "$work/click.wav" --json >"$work/click.json"
"$PYTHON" - "$work/click.json" "$work/click.txt" <<'PY' || failed=1
import json, sys
d = json.load(open(sys.argv[1]))
text = open(sys.argv[2]).read()
expected = {"file", "sampleRate", "durationSeconds", "peakDb", "averageDb", "loudPartsAverageDb", "bpm",
            "firstBeatMs", "key"}
ok = set(d) == expected and d["sampleRate"] == 44100 and d["durationSeconds"] == 30.0 and d["bpm"] == 120.0
ok = ok and f"Peak: {d['peakDb']:.2f} dBFS" in text and f"First beat: {d['firstBeatMs']:.2f} ms" in text
print("json:", json.dumps(d))
sys.exit(0 if ok else 1)
PY

analysis_fixture chords "chords:key=3,seconds=16"
grep -qx "Key: C (8B, 1d)" <("$QT_HOST" analyze "$chords") || fail "the chords' key in text"
"$QT_HOST" analyze "$chords" --json | "$PYTHON" -c '
import json, sys
key = json.load(sys.stdin)["key"]
sys.exit(0 if key == {"index": 3, "musical": "C", "wheel": "8B", "open": "1d"} else 1)' || fail "the chords' key in JSON"

sox -D -r 44100 -c 2 -n -b 16 "$work/silent.wav" trim 0 3
if "$QT_HOST" analyze "$work/silent.wav" >"$work/silent.txt"; then
    grep -qx "Peak: -inf dBFS" "$work/silent.txt" || fail "silence: peak line"
    grep -qx "Average: -inf dBFS (loud parts -inf dBFS)" "$work/silent.txt" || fail "silence: average line"
    grep -qx "BPM: none" "$work/silent.txt" || fail "silence: BPM line"
    grep -qx "Key: none" "$work/silent.txt" || fail "silence: key line"
else
    fail "a silent file exits with $?"
fi
"$QT_HOST" analyze "$work/silent.wav" --json | "$PYTHON" -c '
import json, sys
d = json.load(sys.stdin)
sys.exit(0 if d["peakDb"] is None and d["averageDb"] is None and d["bpm"] is None and d["key"] is None else 1)' \
    || fail "silence: JSON nulls"

for sound in whitenoise "sine 440"; do
    # shellcheck disable=SC2086
    sox -R -D -r 44100 -c 2 -n -b 16 "$work/sound.wav" synth 3 $sound vol 0.5
    grep -qE '^Key: [A-G]#?m? \([0-9]+[AB], [0-9]+[dm]\)$' <("$QT_HOST" analyze "$work/sound.wav") ||
        fail "$sound: no key"
done

# Bad inputs: exit 1 with one line on stderr and nothing on stdout.
: >"$work/empty.wav"
head -c 20 "$work/click.wav" >"$work/truncated.wav"
head -c 44 "$work/click.wav" >"$work/header-only.wav"
echo "this is not audio" >"$work/notes.wav"
head -c 4096 /dev/urandom >"$work/noise.xyz"
mkdir -p "$work/folder.wav"
cp "$work/click.wav" "$work/locked.wav"
chmod 000 "$work/locked.wav"
bad=("$work/missing.wav" "$work/empty.wav" "$work/truncated.wav" "$work/header-only.wav" "$work/notes.wav"
    "$work/noise.xyz" "$work/folder.wav" "http://127.0.0.1:9/track.wav" "https://example.invalid/a.mp3")
# Root reads any file, whatever its mode.
[ "$(id -u)" != 0 ] && bad+=("$work/locked.wav")
check_failure() {  # expected-code args...
    local expected="$1"
    shift
    local code=0
    "$QT_HOST" "$@" >"$work/out.txt" 2>"$work/err.txt" || code=$?
    local lines
    lines="$(wc -l <"$work/err.txt")"
    if [ "$code" != "$expected" ] || [ -s "$work/out.txt" ] || [ "$lines" != 1 ]; then
        fail "quarrytone $* exited $code (expected $expected), stdout $(wc -c <"$work/out.txt") bytes, $lines stderr lines"
    else
        echo "exit $code: $(cat "$work/err.txt")"
    fi
}
for file in "${bad[@]}"; do check_failure 1 analyze "$file"; done
check_failure 2 analyze "$work/click.wav" --tempo 120
check_failure 2 analyze "$work/click.wav" --min-bpm fast
check_failure 2 analyze "$work/click.wav" --max-bpm
check_failure 2 analyze
chmod 600 "$work/locked.wav"
exit "$failed"
