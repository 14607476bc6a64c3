#!/usr/bin/env bash
# A 440 Hz tone (sox, 44.1 kHz) played by the player at 48 kHz at several
# speeds, with and without time stretching and with a pitch shift: the tone
# lands within 1 cent of the expected frequency (numpy over settled output),
# the engine's split of each speed reads back as expected, and the position
# moves at the effective speed.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
DRIVER="$QT_BIN_DIR/player_render"

sox -n -r 44100 -c 2 -b 16 -e signed -t raw tone.s16 synth 10 sine 440 vol 0.5

# name speed stretch cents out-rate keep
rows=(
    "s1      1     on  0    48000 48000:96000"
    "s1_25   1.25  on  0    48000 48000:96000"
    "s1_2    1.2   off 0    48000 48000:96000"
    "s3      3     on  0    48000 24000:96000"
    "s0_25   0.25  on  0    48000 48000:96000"
    "s100    100   on  0    48000 2048:8192"
    "s0      0     on  0    44100 44100:88200"
    "c1200   1     on  1200 48000 48000:96000"
)
for row in "${rows[@]}"; do
    read -r name speed stretch cents rate keep <<<"$row"
    "$DRIVER" tone.s16 "out_$name.f32" --in-rate 44100 --out-rate "$rate" --speed "$speed" \
        --stretch "$stretch" --cents "$cents" --keep "$keep" 2>"rates_$name.txt"
done

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from stretch_measure import read_f32_stereo, measure

MIN = 0.5009999871253967  # the stretch limit 0.501 as a float
# name: expected Hz (None: not measured), stretch, resampler, ratio, position rate
expected = {
    's1':    (440.0,  1.0,  1.0,        0.918749988, 1.0),
    's1_25': (440.0,  1.25, 1.0,        0.918749988, 1.25),
    's1_2':  (528.0,  1.0,  1.2,        0.918749988, 1.2),
    's3':    (660.0,  2.0,  1.5,        0.918749988, 3.0),
    's0_25': (440.0 * 0.25 / MIN, MIN, 0.25 / MIN, 0.918749988, 0.25),
    's100':  (None,   2.0,  20.0,       0.918749988, 40.0),
    's0':    (None,   MIN,  0.05,       1.0,         MIN * 0.05),
    'c1200': (880.0,  1.0,  1.0,        0.918749988, 1.0),
}
failures = []
for name, (hz, stretch, resampler, ratio, rate) in expected.items():
    fields = dict(item.split('=') for item in open(f'rates_{name}.txt').read().split())
    got = {k: float(v) for k, v in fields.items()}
    line = (f'{name:6s} stretch {got["stretch"]:.6f} resampler {got["resampler"]:.6f} '
            f'ratio {got["ratio"]:.6f} position x{got["position_rate"]:.5f}')
    if abs(got['stretch'] - stretch) > 1e-6 or abs(got['resampler'] - resampler) > 1e-6:
        failures.append(line + f' (expected {stretch}, {resampler})')
    if abs(got['ratio'] - ratio) > 1e-6:
        failures.append(line + f' (expected ratio {ratio})')
    if abs(got['position_rate'] - rate) > 0.01 * rate:
        failures.append(line + f' (expected position x{rate})')
    if hz is not None:
        out_rate = 44100 if name == 's0' else 48000
        x = read_f32_stereo(f'out_{name}.f32')
        f, dev, _ = measure(x[:, 0], hz, rate=out_rate)
        line += f'  {f:.4f} Hz ({dev:+.4f} cents from {hz:.2f})'
        if abs(dev) > 1.0:
            failures.append(line)
    print(line)
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
