#!/usr/bin/env bash
# Filter against sox's biquad on the same file with the same coefficients.
#
#   bench/filter_vs_sox.sh [build-dir] [seconds]
#
# Makes a 48 kHz stereo 32-bit float WAV of white noise (default 600 s), then,
# best of 3 each:
#   sox:  `sox in.wav out.wav biquad b0 b1 b2 1 -c1 -c2`, the whole process timed
#         (WAV read, biquad, WAV write);
#   ours: `bench_filter --raw-stereo in.f32 out.f32 b0 b1 b2 c1 c2`, the whole process
#         timed (raw float read, Filter::process in 512-frame blocks, raw float
#         write); the raw file is the WAV's sample data, extracted once beforehand.
#         The time spent inside Filter::process alone is reported as well.
# Prints both throughputs (frames per second) and the ratios, and checks that the
# two outputs agree.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-600}"
bench="$build/bin/bench_filter"
[ -x "$bench" ] || { echo "missing $bench (build the bench_filter target)" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is not installed" >&2; exit 1; }

# Files in memory where there is room (about 1.2 GB for 600 s), so that both sides
# pay the same, small, I/O cost.
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((seconds * 4000)) ]; then
    work="$(mktemp -d -p /dev/shm)"
else
    work="$(mktemp -d)"
fi
trap 'rm -rf "$work"' EXIT

rate=48000
frames=$((rate * seconds))
# A +6 dB peaking band at 2 kHz (48 kHz), as a plain coefficient set
# (y = b0 x + b1 x' + b2 x'' + c1 y' + c2 y'').
b0=1.0405682 b1=-1.7848334 b2=0.82089835 c1=1.7848334 c2=-0.86146655
a1=$(awk -v c="$c1" 'BEGIN { printf "%.9g", -c }')
a2=$(awk -v c="$c2" 'BEGIN { printf "%.9g", -c }')

echo "making $seconds s of 48 kHz stereo float noise ..."
sox -D -n -r $rate -c 2 -e floating-point -b 32 "$work/in.wav" synth "$seconds" whitenoise vol 0.25
sox -D "$work/in.wav" -t f32 "$work/in.f32"

now() { date +%s.%N; }
best=""
best_of_3() {  # runs "$@" three times, sets $best to the shortest wall time
    best=""
    for _ in 1 2 3; do
        local t0 t1
        t0=$(now)
        "$@" >"$work/last.log" 2>&1
        t1=$(now)
        best=$(awk -v a="$t0" -v b="$t1" -v m="$best" 'BEGIN { d = b - a; if (m == "" || d < m) m = d; printf "%.4f", m }')
    done
}

best_of_3 sox -D "$work/in.wav" -e floating-point -b 32 "$work/sox.wav" biquad $b0 $b1 $b2 1 "$a1" "$a2"
sox_time=$best

best_process=""
run_ours() {
    "$bench" --raw-stereo "$work/in.f32" "$work/ours.f32" $b0 $b1 $b2 $c1 $c2
}
ours_time=""
for _ in 1 2 3; do
    t0=$(now)
    out=$(run_ours)
    t1=$(now)
    ours_time=$(awk -v a="$t0" -v b="$t1" -v m="$ours_time" 'BEGIN { d = b - a; if (m == "" || d < m) m = d; printf "%.4f", m }')
    p=$(echo "$out" | awk '{ print $4 }')
    best_process=$(awk -v p="$p" -v m="$best_process" 'BEGIN { if (m == "" || p < m) m = p; printf "%.4f", m }')
done

# Agreement: sox's output against ours, sample by sample.
sox -D "$work/sox.wav" -t f32 "$work/sox.f32"
maxdiff=$(/usr/bin/python3 - "$work/sox.f32" "$work/ours.f32" <<'EOF'
import sys
import numpy as np
a = np.memmap(sys.argv[1], dtype=np.float32, mode="r")
b = np.memmap(sys.argv[2], dtype=np.float32, mode="r")
n = min(len(a), len(b))
step = 1 << 24
m = 0.0
for i in range(0, n, step):
    m = max(m, float(np.max(np.abs(a[i:i + step].astype(np.float64) - b[i:i + step]))))
print("%.3g" % m if len(a) == len(b) else "length mismatch")
EOF
)

awk -v f="$frames" -v s="$sox_time" -v o="$ours_time" -v p="$best_process" -v d="$maxdiff" 'BEGIN {
    printf "frames                         %d (48 kHz stereo, %d s)\n", f, f / 48000
    printf "sox biquad, whole process      %8.3f s  %12.0f frames/s\n", s, f / s
    printf "Filter, whole process          %8.3f s  %12.0f frames/s  ratio %.1fx\n", o, f / o, s / o
    printf "Filter::process alone          %8.3f s  %12.0f frames/s  ratio %.1fx  (%.2f ns/frame)\n", p, f / p, s / p, p * 1e9 / f
    printf "max |sox - Filter|             %s\n", d
}'
