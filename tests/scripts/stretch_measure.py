"""Measuring helpers for the time-stretch script tests (numpy, double precision).

Frequency of a tone over a settled stretch of output: a Hann window, zero
padding x8, and parabolic interpolation on the log magnitude around the
strongest bin near the expected frequency. The "other component" is the
strongest spectral peak more than 6 Hz away from the tone.

Used as a module (sys.path gets this directory) or from the command line:
    stretch_measure.py FILE START FRAMES EXPECTED_HZ
prints the frequency, the deviation in cents, the other component in dB below
the tone and the RMS level in dB of channel 0.
"""

import sys

import numpy as np

RATE = 44100


def read_f32_stereo(path):
    """Raw interleaved float32 stereo -> array of shape (frames, 2)."""
    data = np.fromfile(path, dtype='<f4')
    return data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)


def spectrum(x, rate=RATE, pad=8):
    """Magnitude spectrum of a Hann-windowed signal, zero padded `pad` times."""
    n = len(x)
    w = np.hanning(n + 1)[:-1]  # periodic Hann
    size = 1 << int(np.ceil(np.log2(n * pad)))
    mags = np.abs(np.fft.rfft(x * w, size))
    freqs = np.arange(len(mags)) * rate / size
    return freqs, mags


def _interpolate(freqs, mags, k):
    """Parabolic interpolation of the peak at bin k on the log magnitude."""
    if k <= 0 or k >= len(mags) - 1:
        return freqs[k], mags[k]
    a, b, c = np.log(mags[k - 1:k + 2] + 1e-300)
    d = a - 2 * b + c
    offset = 0.5 * (a - c) / d if d < 0 else 0.0
    step = freqs[1] - freqs[0]
    return freqs[k] + offset * step, float(np.exp(b - 0.25 * (a - c) * offset))


def measure(x, expected, rate=RATE, search_cents=100.0, other_gap_hz=6.0):
    """Measures a tone near `expected` Hz in the 1-D signal x.

    Returns (frequency Hz, deviation cents, other component dB below the tone).
    """
    freqs, mags = spectrum(x, rate)
    lo = expected * 2.0 ** (-search_cents / 1200.0)
    hi = expected * 2.0 ** (search_cents / 1200.0)
    band = np.nonzero((freqs >= lo) & (freqs <= hi))[0]
    k = int(band[np.argmax(mags[band])])
    f, peak = _interpolate(freqs, mags, k)
    # Strongest local maximum away from the tone.
    is_peak = np.zeros(len(mags), dtype=bool)
    is_peak[1:-1] = (mags[1:-1] >= mags[:-2]) & (mags[1:-1] >= mags[2:])
    far = is_peak & (np.abs(freqs - f) > other_gap_hz)
    other = mags[far].max() if np.any(far) else 0.0
    other_db = 20.0 * np.log10(peak / max(other, 1e-300))
    return f, 1200.0 * np.log2(f / expected), other_db


def strongest_other_db(x, tones, rate=RATE, other_gap_hz=6.0):
    """Level in dB (relative to full-scale magnitude units of the same window) of
    the strongest spectral peak more than other_gap_hz away from every tone."""
    freqs, mags = spectrum(x, rate)
    is_peak = np.zeros(len(mags), dtype=bool)
    is_peak[1:-1] = (mags[1:-1] >= mags[:-2]) & (mags[1:-1] >= mags[2:])
    for t in tones:
        is_peak &= np.abs(freqs - t) > other_gap_hz
    return 20.0 * np.log10(max(mags[is_peak].max() if np.any(is_peak) else 0.0, 1e-300))


def strongest_and_other(x, target, gap_hz, rate=RATE, pad=8):
    """The strongest component of x and the level in dB, relative to it, of the
    largest spectral peak more than gap_hz from `target` (Hann window).

    The frequency is that of the largest bin of the spectrum zero padded `pad`
    times, refined by parabolic interpolation on the log magnitude; only the
    padded bins around the peak are evaluated (directly, as the transform would
    give them). The other peak comes from the spectrum zero padded twice, whose
    peaks read at most 0.35 dB low (the Hann window a quarter bin off)."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    xw = x * np.hanning(n + 1)[:-1]
    freqs, mags = spectrum(x, rate, pad=2)
    coarse = int(np.argmax(mags[1:])) + 1
    step = rate / (1 << int(np.ceil(np.log2(n * pad))))
    centre = int(np.round(freqs[coarse] / step))
    # The padded maximum lies within 2 padded bins of the coarse one.
    grid = np.arange(centre - 3, centre + 4) * step
    phase = -2j * np.pi * np.arange(n) / rate
    fine = np.array([abs(np.dot(xw, np.exp(phase * g))) for g in grid])
    k = int(np.clip(np.argmax(fine), 1, len(grid) - 2))
    f, peak = _interpolate(grid, fine, k)
    is_peak = np.zeros(len(mags), dtype=bool)
    is_peak[1:-1] = (mags[1:-1] >= mags[:-2]) & (mags[1:-1] >= mags[2:])
    far = is_peak & (np.abs(freqs - target) > gap_hz)
    other = mags[far].max() if np.any(far) else 0.0
    return f, peak, 20.0 * np.log10(max(other, 1e-300) / peak)


def level_db(x):
    """RMS level in dB."""
    return 10.0 * np.log10(np.mean(np.asarray(x, dtype=np.float64) ** 2) + 1e-300)


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    x = read_f32_stereo(argv[1])
    start, frames, expected = int(argv[2]), int(argv[3]), float(argv[4])
    seg = x[start:start + frames, 0]
    f, c, other = measure(seg, expected)
    print(f'{f:.4f} Hz  {c:+.3f} cents  other {other:.1f} dB down  level {level_db(seg):.2f} dB')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
