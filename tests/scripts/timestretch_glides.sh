#!/usr/bin/env bash
# Pitch shifts follow glides at their level: a 440 Hz sine with a vibrato of
# +-50 cents at 5 Hz, and a sine sweeping from 300 to 600 Hz and back in 4 s,
# at 8 to 48 kHz, shifted by -1200 .. +1200 cents through the stretcher as the
# node drives it (minimum rate 0.75, blocks of 512). sox `pitch` shifts the
# same inputs as the outside reference.
#
# After the first and before the last half second (partials_measure.glide): no
# 10 ms window more than 3 dB below the input's level, and the pitch contour
# (the analytic signal's phase advance over 10 ms) within 10 cents rms of the
# input's contour times the ratio at the lag that fits best, or within sox's
# rms error on the same row where that is larger.
#
# Held to those bounds: every row. The analysis frame lasts 43 to 64 ms (512
# frames at 8 kHz, 1024 at 16 and 22.05 kHz, 2048 at 44.1 and 48 kHz: 64 ms at
# 8 and 16 kHz), and a partial that glides into new bins is not taken for a
# new sound (no phase reset where the last frame was as loud within three
# bins). timestretch_vibrato holds faster vibrato, sung notes and sweeps.
#
# The sanitizer builds run a few rows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/stretch_support.bash"
stretch_table_prepare

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" "$QT_BIN_DIR/stretch_render" "$full" <<'PY'
import subprocess
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
from partials_measure import glide, read_f32_stereo, sweep, vibrato, write_f32_stereo

driver = sys.argv[2]
full = sys.argv[3] == '1'

SHIFTS = (-1200, -700, 700, 1200)
RATES = (8000, 16000, 22050, 44100, 48000)
KINDS = ('vibrato', 'sweep')
if full:
    rows = [(r, k, c) for r in RATES for k in KINDS for c in SHIFTS]
else:
    rows = [(44100, 'vibrato', -700), (48000, 'sweep', 1200), (8000, 'vibrato', -1200), (22050, 'sweep', -700)]

SECONDS = 6.0
LEVEL = 10.0 * np.log10(0.125)  # a sine of amplitude 0.5


def ours(rate, cents):
    subprocess.run([driver, 'in.f32', 'out.f32', '--cents', str(cents), '--min-rate', '0.75', '--block', '512',
                    '--sample-rate', str(rate)], check=True, stdout=subprocess.DEVNULL)
    return read_f32_stereo('out.f32')[:, 0]


def reference(rate, cents):
    raw = ['-t', 'raw', '-r', str(rate), '-c', '2', '-e', 'floating-point', '-b', '32']
    subprocess.run(['sox', '-V1', *raw, 'in.f32', *raw, 'sox.f32', 'pitch', str(cents)], check=True)
    return read_f32_stereo('sox.f32')[:, 0]


failures = []
report = []
for rate, kind, cents in rows:
    if kind == 'vibrato':
        x, f = vibrato(440.0, 50.0, 5.0, SECONDS, rate)
    else:
        x, f = sweep(300.0, 600.0, SECONDS, rate)
    write_f32_stereo('in.f32', x)
    ideal = f * 2.0 ** (cents / 1200.0)
    settle = rate // 2
    lag = int(0.25 * rate)
    low, share, rms, _ = glide(ours(rate, cents), ideal, rate, settle, LEVEL, lag)
    slow, sshare, srms, _ = glide(reference(rate, cents), ideal, rate, settle, LEVEL, lag)
    line = (f'{rate:5d} Hz {kind:7s} {cents:+5d} c: lowest 10 ms {low:+6.2f} dB (sox {slow:+6.2f}), '
            f'{100 * share:5.1f} % > 3 dB down (sox {100 * sshare:5.1f} %), contour {rms:6.2f} c rms (sox {srms:6.2f})')
    report.append(line)
    if low < -3.0 or rms > max(10.0, srms):
        failures.append(line)

print('\n'.join(report))
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
