#!/usr/bin/env bash
# Close chords keep their notes clean at every sample rate and for any starting
# phases: a semitone pair from octave 4 with a third note two bins or more
# beside it (C4, C#4 and E4: E4 2.24 analysis bins above C#4 at 48 and 96 kHz,
# 2.44 at 44.1 kHz, 3.35 at 8, 16 and 32 kHz), and chords of the same kind
# with the third note below the pair or further above, at 8 to 96 kHz, shifted
# through the stretcher as the node drives it (minimum rate 0.75, blocks of
# 512). Each chord is two or three sines at 0.2, 3 s, their starting phases drawn
# from a seeded generator in note order, measured over 0.8-2.3 s of the
# output (partials_measure.chord): every note within 10 cents of its target
# and within 3 dB of the others, and no stray above -20 dB of the strongest
# note. As the pair beats, its peak sinks into the third note's flank, and
# the third's lobe reaches into the pair's bins: the phases decide when.
# Semitone pairs about a bin apart at 8 to 32 kHz (64 ms frames: D#4 and E4
# lie 1.2 bins apart) are tried shifted up by 800 to 1000 cents: as they beat,
# their peak splits in two now and then. A semitone pair with a third note far
# from it, shifted by most of an octave (F#4 with C#5 and D5 at 44.1 kHz): the
# pair's peak wanders as the two beat and looks like one partial that moves,
# which the peak following must leave to the pair model; and a semitone pair
# about two bins apart in octave 5 (G5 and G#5), whose two peaks merge and part
# as they beat: alone (one peak between the two where they meet in phase, which
# peak following took for a partial that moved) and with a third note. Semitone
# pairs 2 to 2.7 bins apart in octave 5 (A5 and A#5 at 44.1 kHz, F5 and F#5 at
# 32 kHz, D5 and D#5 at 8 kHz) shifted up by 500 to 1100 cents: the bin between
# their peaks holds both lobes and must be made from the two notes in every
# frame, or it plays a stray between them.
# sox `pitch` on the same inputs is printed beside ours.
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
from partials_measure import chord, note, read_f32_stereo, write_f32_stereo

driver = sys.argv[2]
full = sys.argv[3] == '1'

RATES = (8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000)
SHIFTS = (-1200, -100, 500, 1200)
SEEDS = (1, 2, 6)
# Chords of a semitone pair and a third note beside it (two to four bins from
# the pair), semitone pairs whose peak splits as they beat, and pairs with a
# third note far from them, each at a rate and shift of its own.
OTHERS = ((('E4', 'G4', 'G#4'), 11025, -572), (('F4', 'G#4', 'A4'), 11025, 554), (('F4', 'F#4', 'G#4'), 16000, -569),
          (('D4', 'E4', 'F4'), 32000, 885), (('C4', 'C#4', 'F#4'), 96000, 415), (('A4', 'C5', 'C#5'), 96000, -283),
          (('D#4', 'E4'), 8000, 821), (('B4', 'C5'), 16000, 923), (('C#5', 'D5'), 8000, 1010),
          (('F#4', 'C#5', 'D5'), 44100, -1065), (('E4', 'A#4', 'B4'), 8000, 897), (('A#4', 'F5', 'F#5'), 48000, -1032),
          (('F#4', 'G4', 'D5'), 32000, -1112), (('G5', 'G#5', 'B5'), 11025, -665), (('G5', 'G#5', 'A#5'), 44100, -438),
          (('G5', 'G#5', 'D#6'), 44100, -615), (('G5', 'G#5'), 44100, -813), (('C5', 'C#5', 'B5'), 16000, -167),
          (('A5', 'A#5'), 44100, 726), (('F5', 'F#5'), 32000, 758), (('D5', 'D#5'), 8000, 531),
          (('E5', 'A#5', 'B5'), 96000, 989), (('A5', 'A#5', 'C6'), 11025, 805), (('D5', 'D#5', 'D6'), 32000, 1059))
# Chords at starting phases of their own (in place of a seed) that the sweep
# found: a pair's peak and a third note's trade places as the loudest.
PHASED = ((('D5', 'E5', 'F5'), 11025, 59, (6.042, 1.816, 1.922)), (('G5', 'G#5'), 44100, -813, (1.608, 1.228)),
          (('C5', 'C#5', 'B5'), 16000, -167, (2.907, 3.493, 0.814)))
if full:
    rows = [(('C4', 'C#4', 'E4'), r, c, s) for r in RATES for c in SHIFTS for s in SEEDS]
    rows += [(names, r, c, s) for names, r, c in OTHERS for s in (0, 1, 2, 3)]
    rows += list(PHASED)
else:
    rows = [(('C4', 'C#4', 'E4'), 48000, 500, 2), (('C4', 'C#4', 'E4'), 96000, -100, 1),
            (('E4', 'G4', 'G#4'), 11025, -572, 0), (('D#4', 'E4'), 8000, 821, 0), (('F#4', 'C#5', 'D5'), 44100, -1065, 0),
            (('G5', 'G#5'), 44100, -813, 0), (('A5', 'A#5'), 44100, 726, 0)]

SECONDS = 3.0


def source(freqs, rate, seed):
    if isinstance(seed, tuple):
        phases = seed
    else:
        rng = np.random.default_rng(seed)
        phases = [rng.uniform(0, 6.28) for _ in freqs]
    t = np.arange(int(SECONDS * rate)) / rate
    return sum(0.2 * np.sin(2.0 * np.pi * f * t + p) for f, p in zip(freqs, phases))


def settled(path, rate):
    return read_f32_stereo(path)[int(0.8 * rate):int(2.3 * rate), 0]


failures = []
report = []
for names, rate, cents, seed in rows:
    freqs = [note(n) for n in names]
    write_f32_stereo('in.f32', source(freqs, rate, seed))
    subprocess.run([driver, 'in.f32', 'out.f32', '--cents', str(cents), '--min-rate', '0.75', '--block', '512',
                    '--sample-rate', str(rate)], check=True, stdout=subprocess.DEVNULL)
    raw = ['-t', 'raw', '-r', str(rate), '-c', '2', '-e', 'floating-point', '-b', '32']
    subprocess.run(['sox', '-V1', *raw, 'in.f32', *raw, 'sox.f32', 'pitch', str(cents)], check=True)
    targets = [f * 2.0 ** (cents / 1200.0) for f in freqs]
    c, l, s = chord(settled('out.f32', rate), targets, rate)
    sc, sl, ss = chord(settled('sox.f32', rate), targets, rate)
    line = (f'{rate:5d} Hz {"+".join(names):12s} {cents:+5d} c seed {seed}: cents {c:5.2f} (sox {sc:5.2f})  '
            f'levels {l:5.2f} dB (sox {sl:5.2f})  stray {s:6.1f} dB (sox {ss:6.1f})')
    report.append(line)
    if c > 10.0 or l > 3.0 or s > -20.0:
        failures.append(line)

print('\n'.join(report))
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
