#!/usr/bin/env bash
# Pitch shift of steady sines through the stretcher (detector and phase resets
# running as they do for any input): every tone of {440, 2560, 8000} Hz shifted
# by {+300, -300, +1200, -1200, +50, +750} cents lands within 1 cent of
# f x 2^(c/1200), measured by numpy over 4 s of settled output.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
DRIVER="$QT_BIN_DIR/stretch_render"

for f in 440 2560 8000; do
    sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw tone$f.f32 synth 10 sine $f vol 0.5
    for c in 300 -300 1200 -1200 50 750; do
        # 1 s to settle, then 4 s.
        "$DRIVER" tone$f.f32 out_${f}_$c.f32 --cents $c --min-rate 0.75 --block 512 --keep 44100:176400 >/dev/null
    done
done

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from stretch_measure import read_f32_stereo, measure

failures = []
for f in (440, 2560, 8000):
    for c in (300, -300, 1200, -1200, 50, 750):
        x = read_f32_stereo(f'out_{f}_{c}.f32')
        expected = f * 2.0 ** (c / 1200.0)
        if len(x) != 176400:
            failures.append(f'{f} Hz {c:+d} cents: only {len(x)} frames of output')
            continue
        got, dev, _ = measure(x[:, 0], expected)
        line = f'{f:5d} Hz {c:+5d} cents: {got:10.4f} Hz ({dev:+.4f} cents)'
        print(line)
        if abs(dev) > 1.0:
            failures.append(line)
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
