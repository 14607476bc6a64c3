#!/usr/bin/env bash
# `quarrytone analyze` on 60 s tempo fixtures whose beat, or 2 or 3 beats, are a
# whole number of 40 ms groups (so the interval histogram can land exactly),
# with a -50 dBFS pink-noise floor and a 250 ms lead of silence:
#   (kind, BPM, range searched): (click 100, 70..140), (drums 120, 60..200),
#   (drums 125, 90..180), (click 150, 100..200), (drums 90, 60..120),
#   (click 75, 60..120)
# Each tempo must be within 0.1 BPM. `aubio tempo` checks the fixtures: within
# 2 % on the 120, 125 and 150 rows. The first beats are printed for the record
# (scripts/bench-analysis holds them to their targets).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/analysis_support.bash"
analysis_prepare
have_aubio=1
command -v aubio >/dev/null || { echo "aubio is not installed: the fixture check is skipped"; have_aubio=0; }

rows=("click 100 70 140" "drums 120 60 200" "drums 125 90 180" "click 150 100 200" "drums 90 60 120"
    "click 75 60 120")
failed=0
for row in "${rows[@]}"; do
    read -r kind bpm low high <<<"$row"
    analysis_fixture file "$kind:bpm=$bpm,seconds=60,floor=1,offset=250"
    "$QT_HOST" analyze "$file" --json --min-bpm "$low" --max-bpm "$high" >"$work/${kind}_${bpm}.json"
    aubio_bpm=""
    if [ "$have_aubio" = 1 ]; then
        aubio_bpm="$(aubio tempo "$file" 2>/dev/null | awk '/bpm/ {print $1}')"
    fi
    "$PYTHON" - "$row" "$work/${kind}_${bpm}.json" "${aubio_bpm:-}" <<'PY' || failed=1
import json, sys
kind, bpm, low, high = sys.argv[1].split()
true_bpm = 60.0 * 44100 / round(60.0 * 44100 / float(bpm))
ours = json.load(open(sys.argv[2]))
found = ours["bpm"] or 0.0
ok = abs(found - true_bpm) <= 0.1
beat = 60000.0 / true_bpm
first = ours["firstBeatMs"]
offset = ((first - 250.0 + beat / 2) % beat) - beat / 2
line = f"{kind:5} {bpm:>4} in {low}..{high}: {found:8.2f} BPM ({'ok' if ok else 'MISSED'}), first beat {first:8.2f} ms"
line += f" ({offset:+.1f} ms from the onset)" if first > 0 else " (none placed)"
if sys.argv[3]:
    theirs = float(sys.argv[3])
    agree = abs(theirs - true_bpm) <= 0.02 * true_bpm
    line += f", aubio {theirs:.2f}"
    if bpm in ("120", "125", "150"):
        line += " (agrees)" if agree else " (FIXTURE CHECK FAILED)"
        ok = ok and agree
print(line)
sys.exit(0 if ok else 1)
PY
done
exit "$failed"
