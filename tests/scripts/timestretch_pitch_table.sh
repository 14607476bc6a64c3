#!/usr/bin/env bash
# Pitch shifts land on the note at the input's level, through the stretcher as
# the node drives it (minimum rate 0.75, blocks of 512, detector and phase
# resets running).
#
# Sines of 110, 440, 2000 and 5000 Hz at half scale, shifted by -2400 .. +2400
# cents at 44.1 and 96 kHz wherever the target lies between 100 Hz and 0.4 x
# the rate: over 4 s of settled output (numpy: Hann window, zero padding x8,
# parabolic interpolation on the log magnitude) the strongest component is the
# target within 0.2 cent, the RMS level is the input's within 1 dB, and every
# spectral peak more than 20 Hz from the target is at least 40 dB below it.
#
# White noise and espeak-ng speech, low-passed at 0.4 x rate / ratio (so that
# the shifted sound stays below 0.4 x rate), keep their RMS level within
# 1.5 dB.
#
# The sanitizer builds run a few rows of each kind.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/stretch_support.bash"
stretch_table_prepare espeak-ng

espeak-ng -w speech.wav "Every key change keeps the voice as loud as it was, high or low."

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" "$QT_BIN_DIR/stretch_render" "$full" <<'PY'
import subprocess
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
from stretch_measure import level_db, read_f32_stereo, strongest_and_other

driver = sys.argv[2]
full = sys.argv[3] == '1'

SHIFTS = (-2400, -2100, -1900, -1200, -700, -300, -100, 1, 100, 300, 500, 700, 1200, 1700, 2300, 2400)
TONES = (110, 440, 2000, 5000)
RATES = (44100, 96000)
if full:
    sines = [(r, f, c) for r in RATES for f in TONES for c in SHIFTS if 100.0 <= f * 2.0 ** (c / 1200.0) <= 0.4 * r]
    sounds = [(kind, 44100, c) for kind in ('noise', 'speech')
              for c in (-2400, -1900, -700, -100, 300, 700, 1200, 1700, 2400)]
    sounds += [(kind, 96000, c) for kind in ('noise', 'speech') for c in (-2400, 700, 2400)]
else:
    sines = [(44100, 440, -2400), (44100, 440, 1700), (44100, 440, 2400), (96000, 110, 2300), (96000, 2000, -1900)]
    sounds = [('noise', 44100, 2400), ('speech', 44100, 700)]


def shift(source, out, rate, cents, keep=None):
    args = [driver, source, out, '--cents', str(cents), '--min-rate', '0.75', '--block', '512',
            '--sample-rate', str(rate)]
    if keep is not None:
        args += ['--keep', keep]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return read_f32_stereo(out)


def write(path, x):
    np.asarray(x, dtype='<f4').tofile(path)


failures = []
report = []

# 0.5 s to settle, then 4 s.
made = set()
for rate, f, cents in sines:
    source = f'sine{f}_{rate}.f32'
    if source not in made:
        t = np.arange(int(4.6 * rate)) / rate
        tone = 0.5 * np.sin(2.0 * np.pi * f * t)
        write(source, np.stack([tone, tone], axis=1))
        made.add(source)
    target = f * 2.0 ** (cents / 1200.0)
    x = shift(source, 'out.f32', rate, cents, f'{rate // 2}:{4 * rate}')[:, 0]
    if len(x) != 4 * rate:
        failures.append(f'{rate} Hz {f} Hz {cents:+d} c: only {len(x)} frames')
        continue
    got, _, other = strongest_and_other(x, target, 20.0, rate)
    dev = 1200.0 * np.log2(got / target)
    level = level_db(x) - level_db(0.5 / np.sqrt(2.0))
    line = (f'{rate:6d} Hz {f:5d} Hz {cents:+5d} c: {got:10.3f} Hz ({dev:+7.3f} c)  level {level:+6.2f} dB'
            f'  other {other:6.1f} dB')
    report.append(line)
    # The other peak reads up to 0.35 dB low (see strongest_and_other).
    if abs(dev) > 0.2 or abs(level) > 1.0 or other > -40.35:
        failures.append(line)


def low_pass(x, cutoff, rate):
    spectrum = np.fft.rfft(x, axis=0)
    spectrum[np.fft.rfftfreq(len(x), 1.0 / rate) > cutoff] = 0.0
    return np.fft.irfft(spectrum, len(x), axis=0)


def source_sound(kind, rate):
    if kind == 'noise':
        x = np.random.default_rng(7).standard_normal((4 * rate, 2)) * 0.1
        return x, slice(rate // 2, 3 * rate)
    subprocess.run(['sox', '-V1', '-v', '0.5', 'speech.wav', '-r', str(rate), '-c', '2', '-e', 'floating-point', '-b', '32', '-t', 'raw',
                    'speech.f32'], check=True)
    x = read_f32_stereo('speech.f32')
    # A second of silence after it lets the whole sentence out.
    return np.concatenate([x, np.zeros((rate, 2))]), slice(None)


for kind, rate, cents in sounds:
    x, span = source_sound(kind, rate)
    band = low_pass(x, 0.4 * rate / 2.0 ** (cents / 1200.0), rate)
    write('band.f32', band)
    y = shift('band.f32', 'out.f32', rate, cents)
    if kind == 'noise':
        level = level_db(y[span]) - level_db(band[span])
    else:
        # The output lags by the stretcher's latency: the energy of the whole.
        level = 10.0 * np.log10(np.sum(y ** 2) / np.sum(band ** 2))
    line = f'{kind:6s} {rate:6d} Hz {cents:+5d} c: level {level:+6.2f} dB'
    report.append(line)
    if abs(level) > 1.5:
        failures.append(line)

print('\n'.join(report))
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
