#!/usr/bin/env bash
# `quarrytone analyze --json` levels against sox on the same 16-bit files:
# sines at -0.5, -6 and -20 dBFS, white noise and a drum bar.
#   peakDb    within 0.01 dB of 20 log10(max(|Max level|, |Min level|)) of
#             `sox f.wav -n stats` (the kit's 1/32767 scale against sox's 1/32768
#             accounts for 0.0003 dB)
#   averageDb within 0.02 dB of 20 log10("Mean norm") of `sox f.wav -n stat`,
#             the mean |x| over both channels
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/analysis_support.bash"
analysis_prepare

names=(sine-0.5 sine-6 sine-20 noise drumbar)
recipes=("sine:level=-0.5,seconds=5" "sine:level=-6,seconds=5" "sine:level=-20,freq=220,seconds=5"
    "noise:level=-3,seconds=5" "drums:bpm=120,beats=4")
failed=0
for i in "${!names[@]}"; do
    analysis_fixture file "${recipes[$i]}"
    "$QT_HOST" analyze "$file" --json >"$work/${names[$i]}.json"
    peak="$(sox "$file" -n stats 2>&1 | awk '/^Max level/ {mx = $3} /^Min level/ {mn = $3}
        END {if (mn < 0) mn = -mn; if (mx < 0) mx = -mx; print (mx > mn ? mx : mn)}')"
    mean="$(sox "$file" -n stat 2>&1 | awk '/^Mean    norm/ {print $3}')"
    "$PYTHON" - "${names[$i]}" "$work/${names[$i]}.json" "$peak" "$mean" <<'PY' || failed=1
import json, math, sys
name, path, peak, mean = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
ours = json.load(open(path))
sox_peak = 20 * math.log10(peak)
sox_mean = 20 * math.log10(mean)
ok_peak = abs(ours["peakDb"] - sox_peak) <= 0.01
ok_mean = abs(ours["averageDb"] - sox_mean) <= 0.02
print(f"{name:10} peak {ours['peakDb']:9.4f} dB (sox {sox_peak:9.4f})  "
      f"average {ours['averageDb']:9.4f} dB (sox mean norm {sox_mean:9.4f})  "
      f"{'ok' if ok_peak and ok_mean else 'MISMATCH'}")
sys.exit(0 if ok_peak and ok_mean else 1)
PY
done
exit "$failed"
