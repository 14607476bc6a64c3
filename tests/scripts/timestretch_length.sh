#!/usr/bin/env bash
# Output length of the stretcher on the plucked fixture (an attack every 0.5 s).
# After every push the frames produced (pulled plus available) equal
# consumed / rate, where consumed = pushed + c - (N - framesNeeded) and c is the
# start compensation once it has run (220 zero frames in front at 0.8, 220
# frames dropped at 1.25, none for a pitch shift alone): within one frame where
# the nominal synthesis hop is whole (0.8, +-300 cents), and within
# 6 / timingGain + 1 = 16.5 frames at 1.25, where the hop hysteresis lets the
# running difference swing. End to end, the 60 s file plus N frames of silence
# gives between (input + c) / rate frames and one synthesis hop more.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
DRIVER="$QT_BIN_DIR/stretch_render"

sox -n -r 44100 -c 2 -b 16 pluck60.wav synth 0.5 pluck 220 pluck 330 repeat 119
sox pluck60.wav -e floating-point -b 32 -t raw pluck60.f32
sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw silence.f32 trim 0 2048s
cat pluck60.f32 silence.f32 > input.f32
for setting in "--rate 0.8" "--rate 1.25" "--cents 300" "--cents -300"; do
    name=$(echo "$setting" | sed 's/^--//; s/ //')
    "$DRIVER" input.f32 /dev/null $setting --min-rate 0.75 --block 512 --trace trace_$name.txt > summary_$name.txt
done

"$PYTHON" - <<'PY'
import os, sys
import numpy as np

N = 2048
input_frames = os.path.getsize('pluck60.f32') // 8
failures = []
cases = (('rate0.8', 0.8, 220, 1.0, 640), ('rate1.25', 1.25, -220, 6.0 / (512.0 / 1323.0) + 1.0, 410),
         ('cents300', 1.0, 0, 1.0, 512), ('cents-300', 1.0, 0, 1.0, 512))
for name, rate, c, band, hop in cases:
    t = np.loadtxt(f'trace_{name}.txt', dtype=np.int64, ndmin=2)
    pushed, pulled, available, needed = t.T
    comp = np.where(pushed >= N, c, 0)
    consumed = pushed + comp - (N - needed)
    produced = pulled + available
    worst = np.max(np.abs(produced - consumed / rate))
    total = int(produced[-1])
    low = (input_frames + c) / rate
    high = low + hop
    line = (f'{name:9s}: worst running difference {worst:6.2f} frames (allowed {band:.1f}); '
            f'{total} frames out, expected {low:.1f}..{high:.1f}')
    print(line)
    if worst > band or not (low - (band if rate == 1.25 else 0.0) <= total <= high + (band if rate == 1.25 else 0.0)):
        failures.append(line)
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
