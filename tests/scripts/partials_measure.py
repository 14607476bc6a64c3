"""Measuring helpers for pitch shifts of sounds with several partials (numpy).

partials(): each expected partial's frequency and level in a settled stretch of
output, and the strongest component that is none of them. The spectrum is a
Hann window zero padded x4; a partial is the largest bin within +-30 cents of
its target (never nearer than 0.4 x the gap to a neighbouring target), refined
by parabolic interpolation on the log magnitude. A stray is a local maximum of
the spectrum more than max(1.5 Hz, 20 cents) from every target (at most 0.45 x
the gap to the nearest one) and above 10 Hz.

chord(): each note's tuning and level and the strongest stray of notes
played together, measured as the close-chord tables do.

glide(): the 10 ms levels and the pitch contour of a one-partial sound against
the ideal contour (the input's shifted), aligned at the lag that fits best.

moving(): the 10 ms levels against their median (of the whole output and of
the band above a frequency) and the contour of the strongest partial in 20 ms
windows against the ideal, for sounds whose partials move fast (vibrato, sung
notes, sweeps of octaves per second).

The signal makers build the inputs of the pitch tests: band-limited sawtooth
tones, notes played together, vibrato and sweeps, sung notes and octave glides.
"""

import numpy as np


def read_f32_stereo(path):
    data = np.fromfile(path, dtype='<f4')
    return data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)


def write_f32_stereo(path, mono):
    mono = np.asarray(mono, dtype=np.float64)
    np.stack([mono, mono], axis=1).astype('<f4').tofile(path)


def sawtooth(fundamental, harmonics, seconds, rate, peak=0.5, stiffness=0.0):
    """Harmonics 1..n at amplitudes 1/h, scaled so the sum of amplitudes is `peak`. A stiff string's
    harmonics lie sharp of the multiples: h f0 sqrt(1 + B h^2) with B the stiffness."""
    t = np.arange(int(seconds * rate)) / rate
    amplitudes = np.array([1.0 / h for h in range(1, harmonics + 1)])
    amplitudes *= peak / amplitudes.sum()
    freqs = [fundamental * h * np.sqrt(1.0 + stiffness * h * h) for h in range(1, harmonics + 1)]
    x = sum(a * np.sin(2.0 * np.pi * f * t + 0.7 * h) for h, (a, f) in enumerate(zip(amplitudes, freqs)))
    return x, freqs, list(amplitudes)


def notes(freqs, seconds, rate, peak=0.5, levels=None):
    """Sines at the given frequencies, at `levels` dB from each other (equal by default), amplitudes summing
    to `peak`."""
    t = np.arange(int(seconds * rate)) / rate
    gains = [10.0 ** (db / 20.0) for db in (levels or [0.0] * len(freqs))]
    amplitudes = [peak * g / sum(gains) for g in gains]
    x = sum(a * np.sin(2.0 * np.pi * f * t + 1.3 * i) for i, (f, a) in enumerate(zip(freqs, amplitudes)))
    return x, list(freqs), amplitudes


def note(name):
    """Equal-tempered frequency of a note name like 'C4', 'A#2' (A4 = 440 Hz)."""
    steps = {'C': -9, 'C#': -8, 'D': -7, 'D#': -6, 'E': -5, 'F': -4, 'F#': -3, 'G': -2, 'G#': -1, 'A': 0,
             'A#': 1, 'B': 2}
    return 440.0 * 2.0 ** ((steps[name[:-1]] + 12 * (int(name[-1]) - 4)) / 12.0)


def _spectrum(x, rate, pad=4):
    n = len(x)
    w = np.hanning(n + 1)[:-1]
    size = 1 << int(np.ceil(np.log2(n * pad)))
    mags = np.abs(np.fft.rfft(x * w, size)) / (0.5 * w.sum())
    return np.arange(len(mags)) * rate / size, mags


def _peak(freqs, mags, k):
    if k <= 0 or k >= len(mags) - 1:
        return freqs[k], mags[k]
    a, b, c = np.log(mags[k - 1:k + 2] + 1e-300)
    d = a - 2 * b + c
    offset = 0.5 * (a - c) / d if d < 0 else 0.0
    return freqs[k] + offset * (freqs[1] - freqs[0]), float(np.exp(b - 0.25 * (a - c) * offset))


def partials(x, targets, amplitudes, rate):
    """Returns (list of (frequency, cents off, level dB relative), stray dB).

    A partial's level is its output amplitude over its input amplitude, in dB,
    less the median of that over all partials (so a shift that changes the
    overall level by a constant reads 0). The stray is relative to the
    strongest partial."""
    freqs, mags = _spectrum(np.asarray(x, dtype=np.float64), rate)
    targets = np.asarray(targets, dtype=np.float64)
    gaps = []
    for i, t in enumerate(targets):
        others = np.delete(targets, i)
        gaps.append(np.min(np.abs(others - t)) if len(others) else np.inf)
    found = []
    for t, gap in zip(targets, gaps):
        reach = min(t * (2.0 ** (30.0 / 1200.0) - 1.0), 0.4 * gap)
        band = np.nonzero(np.abs(freqs - t) <= reach)[0]
        k = int(band[np.argmax(mags[band])])
        found.append(_peak(freqs, mags, k))
    gains = np.array([20.0 * np.log10(max(m, 1e-300) / a) for (_, m), a in zip(found, amplitudes)])
    relative = gains - np.median(gains)
    rows = [(f, 1200.0 * np.log2(max(f, 1e-9) / t), r) for (f, _), t, r in zip(found, targets, relative)]
    strongest = max(m for _, m in found)
    is_peak = np.zeros(len(mags), dtype=bool)
    is_peak[1:-1] = (mags[1:-1] >= mags[:-2]) & (mags[1:-1] >= mags[2:])
    is_peak &= freqs > 10.0
    for t, gap in zip(targets, gaps):
        zone = min(max(1.5, t * (2.0 ** (20.0 / 1200.0) - 1.0)), 0.45 * gap)
        is_peak &= np.abs(freqs - t) > zone
    stray = mags[is_peak].max() if np.any(is_peak) else 1e-300
    return rows, 20.0 * np.log10(max(stray, 1e-300) / strongest)


def chord(x, targets, rate):
    """Notes played together (each at the same input level): (worst note's cents off its target, the spread
    of their levels in dB, the strongest stray in dB against the strongest note).

    The spectrum is a Hann window zero padded x8; a note is the largest bin within +-30 cents of its target
    (never nearer than 0.4 x the gap to a neighbouring target), refined by parabolic interpolation on dB. A
    stray is a local maximum between 50 Hz and 4 kHz farther than max(4 bins of the unpadded spectrum, 25
    cents) from every target."""
    x = np.asarray(x, dtype=np.float64)
    freqs, mags = _spectrum(x, rate, pad=8)
    targets = np.asarray(targets, dtype=np.float64)
    found = []
    for i, t in enumerate(targets):
        others = np.delete(targets, i)
        gap = np.min(np.abs(others - t)) if len(others) else np.inf
        band = np.nonzero(np.abs(freqs - t) <= min(t * (2.0 ** (30.0 / 1200.0) - 1.0), 0.4 * gap))[0]
        found.append(_peak(freqs, mags, int(band[np.argmax(mags[band])])))
    cents = max(abs(1200.0 * np.log2(f / t)) for (f, _), t in zip(found, targets))
    levels = [20.0 * np.log10(max(m, 1e-300)) for _, m in found]
    is_peak = np.zeros(len(mags), dtype=bool)
    is_peak[1:-1] = (mags[1:-1] >= mags[:-2]) & (mags[1:-1] >= mags[2:])
    is_peak &= (freqs >= 50.0) & (freqs <= 4000.0)
    for t in targets:
        is_peak &= np.abs(freqs - t) > max(4.0 * rate / len(x), t * (2.0 ** (25.0 / 1200.0) - 1.0))
    stray = max((_peak(freqs, mags, k)[1] for k in np.nonzero(is_peak)[0]), default=1e-300)
    return cents, max(levels) - min(levels), 20.0 * np.log10(max(stray, 1e-300)) - max(levels)


def vibrato(centre, depth_cents, speed, seconds, rate, amplitude=0.5):
    """A sine whose pitch swings +-depth about `centre` `speed` times a second;
    returns the signal and its instantaneous frequency."""
    t = np.arange(int(seconds * rate)) / rate
    f = centre * 2.0 ** (depth_cents / 1200.0 * np.sin(2.0 * np.pi * speed * t))
    phase = 2.0 * np.pi * np.cumsum(f) / rate
    return amplitude * np.sin(phase), f


def sweep(low, high, seconds, rate, amplitude=0.5):
    """A sine gliding exponentially from `low` to `high` and back."""
    n = int(seconds * rate)
    half = np.linspace(0.0, 1.0, n // 2, endpoint=False)
    up = low * (high / low) ** half
    f = np.concatenate([up, up[::-1], [low] * (n - 2 * len(up))])
    phase = 2.0 * np.pi * np.cumsum(f) / rate
    return amplitude * np.sin(phase), f


def contour(x, rate, window):
    """Instantaneous frequency of a one-partial signal from the analytic
    signal's phase advance over `window` frames (centred)."""
    spectrum = np.fft.fft(x)
    h = np.zeros(len(x))
    h[0] = 1.0
    h[1:(len(x) + 1) // 2] = 2.0
    if len(x) % 2 == 0:
        h[len(x) // 2] = 1.0
    z = np.fft.ifft(spectrum * h)
    phase = np.unwrap(np.angle(z))
    f = np.full(len(x), np.nan)
    half = window // 2
    f[half:half + len(x) - window] = (phase[window:] - phase[:len(x) - window]) / (2.0 * np.pi * window) * rate
    return f


def glide(y, ideal, rate, settle, input_level_db, max_lag):
    """The 10 ms levels of y (dB against the input's) and the rms difference in
    cents between y's pitch contour and `ideal` (the input's shifted contour,
    frame by frame) moved by the lag within +-max_lag frames that fits best,
    over y[settle:-settle].

    Returns (lowest 10 ms level, share of windows more than 3 dB down, rms
    cents, lag)."""
    y = np.asarray(y, dtype=np.float64)
    block = int(round(0.01 * rate))
    span = y[settle:len(y) - settle]
    count = len(span) // block
    levels = 10.0 * np.log10(np.mean(span[:count * block].reshape(count, block) ** 2, axis=1) + 1e-300)
    levels -= input_level_db
    measured = contour(y, rate, block)[settle:len(y) - settle]
    best = (np.inf, 0)
    for lag in range(-max_lag, max_lag + 1, max(1, block // 10)):
        start = settle - lag
        if start < 0 or start + len(measured) > len(ideal):
            continue
        b = ideal[start:start + len(measured)]
        ok = np.isfinite(measured)
        rms = np.sqrt(np.mean((1200.0 * np.log2(np.abs(measured[ok]) / b[ok] + 1e-12)) ** 2))
        best = min(best, (rms, lag))
    return float(levels.min()), float(np.mean(levels < -3.0)), best[0], best[1]


def sung(fundamental, harmonics, depth_cents, speed, seconds, rate, peak=0.3):
    """A note of `harmonics` harmonics at 1/k with a vibrato of +-depth cents
    `speed` times a second (phase 2 pi cumsum(f) / rate), scaled to `peak`;
    returns the signal and the fundamental's instantaneous frequency. One
    harmonic is a sine with vibrato."""
    t = np.arange(int(seconds * rate)) / rate
    f = fundamental * 2.0 ** (depth_cents / 1200.0 * np.sin(2.0 * np.pi * speed * t))
    phase = 2.0 * np.pi * np.cumsum(f) / rate
    x = sum(np.sin(k * phase) / k for k in range(1, harmonics + 1))
    return peak * x / np.max(np.abs(x)), f


def octave_glide(high, low, period, seconds, rate, peak=0.3):
    """A sine gliding exponentially from `high` down to `low` and up again
    every `period` seconds; returns the signal and its frequency."""
    t = np.arange(int(seconds * rate)) / rate
    u = (t % period) / (period / 2.0)
    f = high * (low / high) ** np.where(u < 1.0, u, 2.0 - u)
    return peak * np.sin(2.0 * np.pi * np.cumsum(f) / rate), f


def above(y, rate, cut):
    """y with every FFT bin below `cut` Hz zeroed."""
    spectrum = np.fft.rfft(y)
    spectrum[np.fft.rfftfreq(len(y), 1.0 / rate) < cut] = 0.0
    return np.fft.irfft(spectrum, len(y))


def window_levels(y, rate, start, end):
    """The lowest 10 ms level of y[start * rate:end * rate] against the
    median of its windows (dB), and the count of windows more than 3 dB
    below it."""
    block = int(round(0.01 * rate))
    span = np.asarray(y, dtype=np.float64)[int(start * rate):int(end * rate)]
    count = len(span) // block
    levels = 10.0 * np.log10(np.mean(span[:count * block].reshape(count, block) ** 2, axis=1) + 1e-30)
    levels -= np.median(levels)
    return float(levels.min()), int(np.sum(levels < -3.0))


def strongest_contour(y, rate, ideal, lags, start, end):
    """The rms difference in cents between the strongest partial of y in 20 ms
    Hann windows (hop 10 ms, zero padding x8, parabolic interpolation on dB)
    and `ideal` (the input's shifted frequency, averaged over the same window
    of the input, lag frames earlier), over y[start * rate:end * rate]; the
    smallest over `lags`, and the lag it takes."""
    y = np.asarray(y, dtype=np.float64)
    size = int(round(0.02 * rate))
    window = np.hanning(size)
    pad = 8 * size
    starts = range(int(start * rate), int(end * rate) - size, size // 2)
    measured = []
    for s in starts:
        db = 20.0 * np.log10(np.abs(np.fft.rfft(y[s:s + size] * window, pad)) + 1e-20)
        k = int(np.argmax(db[1:-1])) + 1
        curve = db[k - 1] - 2.0 * db[k] + db[k + 1]
        offset = 0.5 * (db[k - 1] - db[k + 1]) / curve if curve < 0.0 else 0.0
        measured.append((s, (k + offset) * rate / pad))
    weights = window / window.sum()
    best = (np.inf, 0)
    for lag in lags:
        errors = []
        for s, f in measured:
            i = s - lag
            if i < 0 or i + size > len(ideal):
                continue
            errors.append(1200.0 * np.log2(max(f, 1e-3) / np.dot(ideal[i:i + size], weights)))
        if errors:
            best = min(best, (float(np.sqrt(np.mean(np.square(errors)))), lag))
    return best


def moving(y, rate, ideal, lags, band=None, start=0.5, end=3.5):
    """The figures of a sound whose partials move: (lowest 10 ms level dB,
    windows > 3 dB down, the same for the band above `band` Hz or None,
    contour rms cents, lag)."""
    low, count = window_levels(y, rate, start, end)
    upper = window_levels(above(y, rate, band), rate, start, end) if band else None
    rms, lag = strongest_contour(y, rate, ideal, lags, start, end)
    return low, count, upper, rms, lag
