#!/usr/bin/env bash
# Pitch shifts keep partials that move fast at their level and on their
# course: vibrato up to +-200 cents at up to 7 Hz on partials up to 4 kHz, sung
# notes (fundamentals 100-500 Hz, up to 12 harmonics at 1/k) with such vibrato,
# and sines gliding up to 4 octaves a second down and up again, at 8 to 96 kHz,
# shifted by -1200 .. +1200 cents through the stretcher as the node drives it
# (minimum rate 0.75, blocks of 512); every partial stays below 0.45 of the
# sample rate before and after the shift. sox `pitch` shifts the same inputs.
#
# Over 0.5-3.5 s of a 4 s signal at 0.3 (partials_measure.moving): no 10 ms
# window more than 3 dB below the median of the windows (for sung notes also
# in the band above 1.5 kHz), or, where sox loses more on the row, no more
# than 1 dB below sox's lowest window; the strongest partial in 20 ms windows
# within 10 cents rms of the input's shifted frequency (the stretcher's output
# lines up with its input from the first frame; sox's at the lag that fits it
# best), or within sox's rms error where that is larger.
#
# The sanitizer builds run a few rows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/stretch_support.bash"
stretch_table_prepare

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" "${QT_STRETCH_RENDER:-$QT_BIN_DIR/stretch_render}" "$full" <<'PY'
import subprocess
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
from partials_measure import moving, octave_glide, read_f32_stereo, sung, vibrato, write_f32_stereo

driver = sys.argv[2]
full = sys.argv[3] == '1'

SECONDS = 4.0
# (kind, rate, cents, parameters): vibrato (centre Hz, depth cents, speed Hz),
# sung (fundamental Hz, harmonics, depth cents, speed Hz), glide (from Hz, to
# Hz, period s).
ROWS = [
    ('vibrato', 16000, 500, (440.0, 100.0, 6.0)),
    ('vibrato', 32000, -700, (440.0, 100.0, 6.0)),
    ('vibrato', 8000, 500, (440.0, 100.0, 6.0)),
    ('vibrato', 48000, 500, (880.0, 100.0, 6.0)),
    ('vibrato', 44100, 500, (3000.0, 50.0, 6.0)),
    ('vibrato', 96000, 500, (1000.0, 100.0, 6.0)),
    ('vibrato', 44100, -1200, (4000.0, 200.0, 7.0)),
    ('vibrato', 11025, -1200, (2000.0, 200.0, 7.0)),
    ('vibrato', 22050, 1200, (300.0, 200.0, 7.0)),
    ('vibrato', 8000, -500, (600.0, 200.0, 5.0)),
    ('sung', 48000, -300, (196.0, 12, 100.0, 6.0)),
    ('sung', 22050, 700, (500.0, 8, 150.0, 5.0)),
    ('sung', 32000, -500, (250.0, 12, 100.0, 6.0)),
    ('sung', 11025, -700, (330.0, 10, 200.0, 6.5)),
    ('glide', 44100, 700, (1600.0, 200.0, 1.5)),
    ('glide', 16000, -700, (1600.0, 200.0, 1.5)),
    ('glide', 96000, 1200, (1600.0, 200.0, 1.5)),
    ('glide', 11025, 1200, (800.0, 100.0, 1.5)),
    # Glides that turn sharply within a frame near the bottom of the
    # spectrum: the ripples of the turning lobe make crowded peaks beside it.
    ('glide', 8000, 872, (884.4, 616.4, 0.34)),
    ('glide', 22050, -485, (864.1, 511.7, 0.4)),
    ('glide', 16000, 722, (677.63, 233.32, 0.9805)),
    # Partials that turn within a frame (the top or bottom of a glide, the
    # ends of a vibrato), whose lobes fold into clusters of peaks for two or
    # three frames: they lost 4-11 dB there where sox loses under 1-3 dB. The
    # dips hang on the exact parameters.
    ('glide', 16000, -167, (2363.7814, 1512.083, 0.60801)),
    ('glide', 32000, 112, (3215.6948, 412.05366, 1.496111)),
    ('glide', 32000, -651, (3704.1887, 1267.0517, 0.9356031)),
    ('glide', 44100, 481, (3694.248, 723.36235, 1.2193715)),
    ('glide', 11025, -414, (3457.7451, 2122.9127, 0.64287946)),
    ('vibrato', 32000, -114, (3151.7609, 94.851253, 6.0415234)),
]
if not full:
    ROWS = [ROWS[0], ROWS[10], ROWS[14]]


def ours(rate, cents):
    subprocess.run([driver, 'in.f32', 'out.f32', '--cents', str(cents), '--min-rate', '0.75', '--block', '512',
                    '--sample-rate', str(rate)], check=True, stdout=subprocess.DEVNULL)
    return read_f32_stereo('out.f32')[:, 0]


def reference(rate, cents):
    subprocess.run(['sox', '-V1', '-r', str(rate), '-c', '2', '-t', 'f32', 'in.f32', '-t', 'f32', 'sox.f32', 'pitch',
                    str(cents)], check=True)
    return read_f32_stereo('sox.f32')[:, 0]


def show(figures):
    low, count, upper, rms, _ = figures
    band = f', above 1.5 kHz {upper[0]:+6.2f} dB {upper[1]:3d}' if upper else ''
    return f'lowest 10 ms {low:+6.2f} dB, {count:3d} > 3 dB down{band}, contour {rms:6.2f} c rms'


def bound(peer_low):
    """3 dB below the median, or 1 dB below sox's lowest where sox loses more."""
    return -3.0 if peer_low >= -3.0 else peer_low - 1.0


failures = []
for kind, rate, cents, p in ROWS:
    if kind == 'vibrato':
        x, f = vibrato(p[0], p[1], p[2], SECONDS, rate, amplitude=0.3)
        band = None
    elif kind == 'sung':
        x, f = sung(p[0], p[1], p[2], p[3], SECONDS, rate)
        band = 1500.0
    else:
        x, f = octave_glide(p[0], p[1], p[2], SECONDS, rate)
        band = None
    write_f32_stereo('in.f32', x)
    ideal = f * 2.0 ** (cents / 1200.0)
    got = moving(ours(rate, cents), rate, ideal, [0], band)
    peer = moving(reference(rate, cents), rate, ideal, range(-rate // 20, rate // 20 + 1, rate // 1000), band)
    line = f'{kind:7s} {p} {rate:5d} Hz {cents:+5d} c: {show(got)} | sox {show(peer)}'
    print(line)
    ok = got[0] >= bound(peer[0]) and got[3] <= max(10.0, peer[3])
    if band:
        ok = ok and got[2][0] >= bound(peer[2][0])
    if not ok:
        failures.append(line)

if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
