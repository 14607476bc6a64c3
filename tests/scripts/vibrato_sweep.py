"""A seeded sweep (not run by CTest) of pitch shifts of partials that move
fast, drawn at random within what the stretcher holds: vibrato up to +-200
cents at up to 7 Hz on a partial up to 4 kHz, sung notes (fundamentals
100-500 Hz, up to 12 harmonics) with such vibrato, and sines gliding down and
up again at up to 4 octaves a second, at 8 to 96 kHz, shifted by -1200 ..
+1200 cents, wherever every partial stays below 0.45 of the rate before and
after the shift. Each case is measured as timestretch_vibrato measures its
rows, sox `pitch` on the same input beside it; the cases over the bounds and
the worst margins are printed.

    python3 tests/scripts/vibrato_sweep.py STRETCH_RENDER [CASES] [SEED] [ONLY]

ONLY, a comma-separated list of case numbers, measures just those cases of
the draw (each line starts with its number; the failures hang on the exact
parameters, which the lines round).
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from partials_measure import moving, octave_glide, read_f32_stereo, sung, vibrato, write_f32_stereo

RATES = (8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000)
SECONDS = 4.0


def draw(rng):
    while True:
        rate = int(rng.choice(RATES))
        cents = int(rng.integers(-1200, 1201))
        ratio = 2.0 ** (cents / 1200.0)
        kind = str(rng.choice(['vibrato', 'sung', 'glide']))
        if kind == 'vibrato':
            p = (float(rng.uniform(100.0, 4000.0)), float(rng.uniform(10.0, 200.0)), float(rng.uniform(2.0, 7.0)))
            top = p[0] * 2.0 ** (p[1] / 1200.0)
        elif kind == 'sung':
            p = (float(rng.uniform(100.0, 500.0)), int(rng.integers(2, 13)), float(rng.uniform(10.0, 200.0)),
                 float(rng.uniform(2.0, 7.0)))
            top = p[0] * p[1] * 2.0 ** (p[2] / 1200.0)
        else:
            octaves = float(rng.uniform(0.5, 3.0))
            speed = float(rng.uniform(0.5, 4.0))
            high = float(rng.uniform(200.0 * 2.0 ** octaves, 4000.0))
            p = (high, high / 2.0 ** octaves, 2.0 * octaves / speed)
            top = high
        if top * max(ratio, 1.0) < 0.45 * rate and (kind != 'sung' or p[0] * p[1] * min(ratio, 1.0) > 1700.0):
            return kind, rate, cents, p


def render(x, rate, cents, driver, tmp):
    write_f32_stereo(f'{tmp}/in.f32', x)
    subprocess.run([driver, f'{tmp}/in.f32', f'{tmp}/out.f32', '--cents', str(cents), '--min-rate', '0.75',
                    '--block', '512', '--sample-rate', str(rate)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['sox', '-V1', '-r', str(rate), '-c', '2', '-t', 'f32', f'{tmp}/in.f32', '-t', 'f32',
                    f'{tmp}/sox.f32', 'pitch', str(cents)], check=True)
    return read_f32_stereo(f'{tmp}/out.f32')[:, 0], read_f32_stereo(f'{tmp}/sox.f32')[:, 0]


def main():
    driver = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 54)
    only = {int(v) for v in sys.argv[4].split(',')} if len(sys.argv) > 4 else None
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for number in range(cases):
            kind, rate, cents, p = draw(rng)
            if only is not None and number not in only:
                continue
            if kind == 'vibrato':
                x, f = vibrato(p[0], p[1], p[2], SECONDS, rate, amplitude=0.3)
                band = None
            elif kind == 'sung':
                x, f = sung(p[0], p[1], p[2], p[3], SECONDS, rate)
                band = 1500.0
            else:
                x, f = octave_glide(p[0], p[1], p[2], SECONDS, rate)
                band = None
            ideal = f * 2.0 ** (cents / 1200.0)
            y, s = render(x, rate, cents, driver, tmp)
            got = moving(y, rate, ideal, [0], band)
            peer = moving(s, rate, ideal, range(-rate // 20, rate // 20 + 1, rate // 1000), band)
            low = min(got[0], got[2][0]) if band else got[0]
            peer_low = min(peer[0], peer[2][0]) if band else peer[0]
            margin = low - (-3.0 if peer_low >= -3.0 else peer_low - 1.0)
            contour = max(10.0, peer[3]) - got[3]
            results.append((min(margin, contour / 10.0), kind, rate, cents, p, low, peer_low, got[3], peer[3], number))
            line = (f'{number:3d} {kind:7s} {rate:5d} Hz {cents:+5d} c {tuple(round(v, 1) for v in p)}: lowest {low:+6.2f} dB '
                    f'(sox {peer_low:+6.2f}), contour {got[3]:6.2f} c (sox {peer[3]:6.2f})')
            print(line + ('' if margin >= 0.0 and contour >= 0.0 else '  OVER'), flush=True)
    results.sort(key=lambda r: r[0])
    over = [r for r in results if r[0] < 0.0]
    print(f'\n{len(over)} of {len(results)} cases over the bounds; worst:')
    for r in results[:5]:
        print(f'  {r[9]:3d} {r[1]} {r[2]} Hz {r[3]:+d} c {tuple(round(v, 1) for v in r[4])}: lowest {r[5]:+.2f} dB '
              f'(sox {r[6]:+.2f}), contour {r[7]:.2f} c (sox {r[8]:.2f})')


if __name__ == '__main__':
    main()
