#!/usr/bin/env bash
# Time stretch of steady sines: at rates 0.8 and 1.25 every tone of {440, 2560,
# 8000} Hz keeps its frequency within 1 cent, every other component is at least
# 30 dB down and the steady level stays within 0.5 dB of the input's. With the
# node's minimum rate 0.75, a 440 Hz tone at rates 1.5 and 2 keeps its level
# within 0.5 dB, and at rate 4 within 1 dB (enough overlap slots for short
# synthesis hops).
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
DRIVER="$QT_BIN_DIR/stretch_render"

for f in 440 2560 8000; do
    sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw tone$f.f32 synth 10 sine $f vol 0.5
    for r in 0.8 1.25; do
        "$DRIVER" tone$f.f32 out_${f}_$r.f32 --rate $r --min-rate 0.75 --block 512 --keep 44100:176400 >/dev/null
    done
done
sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw long440.f32 synth 20 sine 440 vol 0.5
for r in 1.5 2 4; do
    # 0.5 s to settle, then 4 s (rate 4 turns the 20 s into 5 s).
    "$DRIVER" long440.f32 fast_$r.f32 --rate $r --min-rate 0.75 --block 512 --keep 22050:176400 >/dev/null
done

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from stretch_measure import read_f32_stereo, measure, level_db

failures = []
def check(name, x, tone, reference, level_tolerance, other_floor):
    if len(x) != 176400:
        failures.append(f'{name}: only {len(x)} frames of output')
        return
    got, dev, other = measure(x[:, 0], tone)
    level = level_db(x[:, 0]) - level_db(reference)
    line = (f'{name}: {got:10.4f} Hz ({dev:+.4f} cents), other component {other:5.1f} dB down, '
            f'level {level:+.2f} dB')
    print(line)
    if abs(dev) > 1.0 or abs(level) > level_tolerance or (other_floor is not None and other < other_floor):
        failures.append(line)

for f in (440, 2560, 8000):
    reference = read_f32_stereo(f'tone{f}.f32')[44100:44100 + 176400, 0]
    for r in ('0.8', '1.25'):
        check(f'{f:5d} Hz rate {r:4s}', read_f32_stereo(f'out_{f}_{r}.f32'), f, reference, 0.5, 30.0)
reference = read_f32_stereo('long440.f32')[44100:44100 + 176400, 0]
for r, tolerance in (('1.5', 0.5), ('2', 0.5), ('4', 1.0)):
    check(f'  440 Hz rate {r:4s}', read_f32_stereo(f'fast_{r}.f32'), 440, reference, tolerance, None)
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
