#!/usr/bin/env bash
# Ten minutes of a steady 4 kHz + 440 Hz tone (L = R) shifted by +300 cents: the
# synthesis phases stay wrapped, so the end of the run sounds like its start.
# The driver keeps only the first settled 4 s and the last 4 s of the output;
# their two frequencies agree within 1 cent (and sit within 1 cent of the
# shifted tones), and their strongest other components within 3 dB.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
DRIVER="$QT_BIN_DIR/stretch_render"

SECONDS_LONG=600
FRAMES=$((SECONDS_LONG * 44100))
WINDOW=176400
# The output of a pitch shift alone is as long as the input, less the frames
# still buffered; the last window ends 1 s before the end.
LAST=$((FRAMES - 44100 - WINDOW))
sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw - \
        synth $SECONDS_LONG sine 4000 synth $SECONDS_LONG sine mix 440 vol 0.4 |
    "$DRIVER" - windows.f32 --cents 300 --min-rate 0.75 --block 512 --keep 44100:$WINDOW --keep $LAST:$WINDOW

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" $WINDOW <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from stretch_measure import read_f32_stereo, measure, strongest_other_db

window = int(sys.argv[2])
x = read_f32_stereo('windows.f32')
if len(x) != 2 * window:
    print(f'expected two windows of {window} frames, got {len(x)} frames')
    sys.exit(1)
first, last = x[:window, 0], x[window:, 0]
shift = 2.0 ** (300 / 1200.0)
failures = []
for tone in (440.0, 4000.0):
    expected = tone * shift
    f1, d1, _ = measure(first, expected)
    f2, d2, _ = measure(last, expected)
    drift = 1200.0 * __import__('math').log2(f2 / f1)
    line = f'{expected:9.3f} Hz: first {f1:.4f} Hz ({d1:+.4f} c), last {f2:.4f} Hz ({d2:+.4f} c), drift {drift:+.4f} c'
    print(line)
    if abs(d1) > 1.0 or abs(d2) > 1.0 or abs(drift) > 1.0:
        failures.append(line)
tones = (440.0 * shift, 4000.0 * shift)
o1, o2 = strongest_other_db(first, tones), strongest_other_db(last, tones)
line = f'strongest other component: first {o1:.1f} dB, last {o2:.1f} dB'
print(line)
if abs(o1 - o2) > 3.0:
    failures.append(line)
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
