#!/usr/bin/env bash
# Pitch shifts keep every partial of a sound in tune, at its level, with nothing
# in between: band-limited sawtooth tones (harmonics 1..20 at 1/h) of 41.2 to
# 110 Hz, two notes a semitone apart and three-note chords in octaves 2 to 4,
# at 22.05, 44.1 and 48 kHz, shifted by -1200 .. +1200 cents through the
# stretcher as the node drives it (minimum rate 0.75, blocks of 512). sox
# `pitch` shifts the same inputs as the outside reference.
#
# Over 4 s of settled output (partials_measure.partials): every partial within
# 10 cents of its target and within 3 dB of its input level (relative to the
# others), and no other component above -20 dB relative to the strongest
# partial, for tones from 80 Hz up, for notes from octave 4 up, and for the
# notes a semitone apart and the three-note chords of octaves 2 and 3 (two
# notes within a bin, 0.18 and 0.36 of it, and three within about two: the
# stretcher tells them apart over its last frames). Tones of 50 to 80 Hz:
# every harmonic within 10 cents. The 41.2 and 46.25 Hz tones (harmonics 1.76
# to 2.15 bins apart, every bin holding the lobes of two: the stretcher fits
# them together as a series) are held to the bounds of the tones from 80 Hz,
# and so are two bass notes of 41.2 Hz with 30 harmonics, reaching past the
# lowest bins the series is fitted in: one with harmonics at the multiples, one
# a stiff string's, each h f0 sqrt(1 + 0.0004 h^2) (the 30th 8.6 % sharp).
# The analysis frame lasts 46 ms at 22.05 and 44.1 kHz (43 ms at 48 kHz, 64 ms
# at 8, 16 and 32 kHz), so 22.05 kHz measures as 44.1 kHz does; C4 and C#4 lie 0.72 of its bins apart.
#
# The player shifts while it also changes the tempo: the same bounds hold for
# the tones from 80 Hz, the notes from octave 4 and C2 with C#2 (told apart
# over the last frames, whose analysis hop stays the same) at tempos 0.8 and 1.25
# (minimum rate 0.501, the player's), without a sox figure beside them. At
# tempo 0.8 the hops repeat exactly, and any wobble of a fitted pair at the
# beat adds up to sidebands beside its notes.
#
# Notes need not be equally loud: A4 with A#4 20 or 30 dB below it is held to
# the same bounds at every rate and shift. The quiet note's lobe barely moves the
# pair's peak, and what the loud one leaves off the fit's grid outweighs it.
# C4, C#4 and E4 (E4's lobe reaches into the pair's peak; 2.9 bins from C4
# at 48 kHz, beyond the view's five bins) are held to the bounds of the notes
# from octave 4 too (timestretch_chords tries them at every rate and with
# other starting phases).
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
from partials_measure import note, notes, partials, read_f32_stereo, sawtooth, write_f32_stereo

driver = sys.argv[2]
full = sys.argv[3] == '1'

SHIFTS = (-1200, -700, -300, 300, 700, 1200)
RATES = (22050, 44100, 48000)
TONES = (41.2, 46.25, 55.0, 65.4, 82.4, 110.0)
# Bass notes with 30 harmonics: at the multiples, and a stiff string's.
BASS = (('bass', 41.2), ('stiff', 41.2))
STIFFNESS = 0.0004
CHORDS = {
    'C2+C#2': ('C2', 'C#2'), 'C3+C#3': ('C3', 'C#3'), 'C4+C#4': ('C4', 'C#4'), 'A4+A#4': ('A4', 'A#4'),
    'C2-E2-G2': ('C2', 'E2', 'G2'), 'A2-C3-E3': ('A2', 'C3', 'E3'), 'C3-E3-G3': ('C3', 'E3', 'G3'),
    'C4-E4-G4': ('C4', 'E4', 'G4'), 'E4-G4-B4': ('E4', 'G4', 'B4'), 'A4+A#4@-20': ('A4', 'A#4'),
    'A4+A#4@-30': ('A4', 'A#4'), 'C4+C#4+E4': ('C4', 'C#4', 'E4'),
}
# Notes below octave 4 held to the bounds of the notes from octave 4.
VIEWED = ('C2+C#2', 'C3+C#3', 'C2-E2-G2', 'A2-C3-E3', 'C3-E3-G3')
# Notes not at equal levels: dB from each other.
LEVELS = {'A4+A#4@-20': (0.0, -20.0), 'A4+A#4@-30': (0.0, -30.0)}
TEMPOS = (0.8, 1.25)
TEMPO_KINDS = (('tone', 110.0), ('notes', 'C4+C#4'), ('notes', 'A4+A#4'), ('notes', 'C4-E4-G4'), ('notes', 'C2+C#2'))
if full:
    rows = [(r, ('tone', f), c, 1.0) for r in RATES for f in TONES for c in SHIFTS]
    rows += [(r, kind, c, 1.0) for r in RATES for kind in BASS for c in SHIFTS]
    rows += [(r, ('notes', name), c, 1.0) for r in RATES for name in CHORDS for c in SHIFTS]
    rows += [(r, kind, c, t) for r in (22050, 44100) for kind in TEMPO_KINDS for t in TEMPOS for c in (-1200, 700, 1200)]
else:
    rows = [(44100, ('tone', 65.4), 700, 1.0), (48000, ('tone', 110.0), -1200, 1.0),
            (22050, ('notes', 'C4-E4-G4'), 1200, 1.0), (22050, ('tone', 41.2), -700, 1.0),
            (44100, ('notes', 'C4+C#4'), 700, 1.0), (48000, ('notes', 'A4+A#4'), -1200, 1.0),
            (22050, ('notes', 'C4+C#4'), 1200, 0.8), (44100, ('notes', 'A4+A#4@-20'), 700, 1.0),
            (44100, ('notes', 'C4+C#4+E4'), -700, 1.0), (44100, ('notes', 'A2-C3-E3'), 300, 1.0),
            (48000, ('notes', 'C2+C#2'), 700, 1.0), (22050, ('notes', 'C2-E2-G2'), -300, 1.0),
            (48000, ('tone', 41.2), 1200, 1.0), (44100, ('stiff', 41.2), -700, 1.0)]

SECONDS = 6.0


def source(rate, kind, tempo):
    seconds = SECONDS * max(tempo, 1.0)
    if kind[0] == 'tone':
        return sawtooth(kind[1], 20, seconds, rate)
    if kind[0] in ('bass', 'stiff'):
        return sawtooth(kind[1], 30, seconds, rate, stiffness=STIFFNESS if kind[0] == 'stiff' else 0.0)
    return notes([note(n) for n in CHORDS[kind[1]]], seconds, rate, levels=LEVELS.get(kind[1]))


def ours(rate, cents, tempo):
    timing = ['--min-rate', '0.75'] if tempo == 1.0 else ['--rate', str(tempo), '--min-rate', '0.501']
    subprocess.run([driver, 'in.f32', 'out.f32', '--cents', str(cents), *timing, '--block', '512',
                    '--sample-rate', str(rate), '--keep', f'{rate}:{4 * rate}'], check=True, stdout=subprocess.DEVNULL)
    return read_f32_stereo('out.f32')[:, 0]


def reference(rate, cents):
    raw = ['-t', 'raw', '-r', str(rate), '-c', '2', '-e', 'floating-point', '-b', '32']
    subprocess.run(['sox', '-V1', *raw, 'in.f32', *raw, 'sox.f32', 'pitch', str(cents)], check=True)
    return read_f32_stereo('sox.f32')[rate:5 * rate, 0]


def figures(x, targets, amplitudes, rate):
    found, stray = partials(x, targets, amplitudes, rate)
    return max(abs(c) for _, c, _ in found), max(abs(l) for _, _, l in found), stray, found


failures = []
report = []
for rate, kind, cents, tempo in rows:
    x, freqs, amplitudes = source(rate, kind, tempo)
    write_f32_stereo('in.f32', x)
    ratio = 2.0 ** (cents / 1200.0)
    targets = [f * ratio for f in freqs]
    y = ours(rate, cents, tempo)
    name = {'tone': f'{kind[1]} Hz', 'bass': f'{kind[1]} Hz x30', 'stiff': f'{kind[1]} Hz st'}.get(kind[0], kind[1])
    if tempo != 1.0:
        name += f' x{tempo:g}'
    if len(y) != 4 * rate:
        failures.append(f'{rate} Hz {name} {cents:+d} c: only {len(y)} frames')
        continue
    c, l, s, found = figures(y, targets, amplitudes, rate)
    if tempo == 1.0:
        sc, sl, ss, _ = figures(reference(rate, cents), targets, amplitudes, rate)
        line = (f'{rate:5d} Hz {name:10s} {cents:+5d} c: cents {c:6.2f} (sox {sc:6.2f})  level {l:5.2f} dB '
                f'(sox {sl:5.2f})  stray {s:6.1f} dB (sox {ss:6.1f})')
    else:
        line = f'{rate:5d} Hz {name:10s} {cents:+5d} c: cents {c:6.2f}  level {l:5.2f} dB  stray {s:6.1f} dB'
    report.append(line)
    if kind[0] in ('bass', 'stiff'):
        strict = tuned = True
    elif kind[0] == 'tone':
        # The series: harmonics 1.7 to 2.5 bins apart at every rate.
        strict = kind[1] >= 80.0 or kind[1] < 50.0
        tuned = kind[1] >= 50.0
    else:
        strict = min(int(n[-1]) for n in CHORDS[kind[1]]) >= 4 or kind[1] in VIEWED
        tuned = strict
    if strict or tempo != 1.0:
        bad = c > 10.0 or l > 3.0 or s > -20.0
    elif tuned:
        bad = c > 10.0
    else:
        bad = c > max(10.0, sc) or l > max(3.0, sl) or s > max(-20.0, ss)
    if bad:
        worst = max(found, key=lambda p: abs(p[1]))
        failures.append(f'{line}  (worst partial {worst[0]:.2f} Hz)')

print('\n'.join(report))
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    sys.exit(1)
PY
