"""Fixtures and measurements for voice_render_pitch.sh.

  make HZ OUT.wav          a 3 s, 48 kHz stereo sung-like /a/ at HZ (32-bit float WAV)
  f0 IN.wav EXPECT_HZ      checks the fixture's own f0 against EXPECT_HZ (0.5 cent)
  check OUT.wav NOTE_HZ AUBIO.txt
                           f0 of the rendered output after 1 s: autocorrelation and
                           the zero-padded FFT peaks of harmonics 2-4 within 2 cents of
                           NOTE_HZ and of each other; aubiopitch's median within 5 cents
  same A.wav B.wav         the two files hold identical samples
Everything is computed in double precision.
"""

import sys

import numpy as np

from wav_float import read_any as read_wav, write as write_wav

RATE = 48000


def sung_vowel(hz, rate=RATE, seconds=3.0):
    """20 harmonics weighted by the /a/ formants 700, 1220 and 2600 Hz, a 20 ms
    attack, peak 0.5; the right channel is the left at 0.8."""
    n = int(seconds * rate)
    t = np.arange(n) / rate
    formants = [(700.0, 110.0), (1220.0, 120.0), (2600.0, 160.0)]
    x = np.zeros(n)
    for k in range(1, 21):
        w = sum(1.0 / (1.0 + ((k * hz - f) / bw) ** 2) for f, bw in formants)
        x += (0.15 + w) / k * np.sin(2 * np.pi * k * hz * t)
    attack = int(0.02 * rate)
    x[:attack] *= np.linspace(0.0, 1.0, attack, endpoint=False)
    x *= 0.5 / np.max(np.abs(x))
    return np.stack([x, 0.8 * x], axis=1)


def cents(a, b):
    return 1200.0 * np.log2(a / b)


def f0_autocorrelation(x, rate, lo=100.0, hi=500.0):
    """Period from the normalised autocorrelation's first main peak in lo..hi Hz,
    refined by a parabola through the peak and its neighbours."""
    x = x - np.mean(x)
    n = len(x)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    spectrum = np.fft.rfft(x, size)
    r = np.fft.irfft(spectrum * np.conj(spectrum), size)[:n]
    r = r / (n - np.arange(n))  # unbiased: no taper pulling the peak to short lags
    first, last = int(rate / hi), int(rate / lo) + 1
    # A periodic signal peaks again at every multiple of its period: take the
    # shortest lag whose peak comes within 10 % of the highest.
    top = np.max(r[first:last])
    k = next(i for i in range(first, last)
             if r[i] >= 0.9 * top and r[i] >= r[i - 1] and r[i] >= r[i + 1])
    a, b, c = r[k - 1], r[k], r[k + 1]
    lag = k + 0.5 * (a - c) / (a - 2 * b + c)
    return rate / lag


def f0_harmonics(x, rate, guess):
    """f0 from the zero-padded FFT peaks of harmonics 2, 3 and 4 (Hann window,
    parabola on the log magnitude), one estimate per harmonic."""
    n = len(x)
    size = 1 << 21
    spectrum = np.abs(np.fft.rfft((x - np.mean(x)) * np.hanning(n), size))
    binHz = rate / size
    estimates = []
    for h in (2, 3, 4):
        lo, hi = int(h * guess * 0.97 / binHz), int(h * guess * 1.03 / binHz)
        k = lo + int(np.argmax(spectrum[lo:hi]))
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-300)
        peak = (k + 0.5 * (a - c) / (a - 2 * b + c)) * binHz
        estimates.append(peak / h)
    return estimates


def window(x, rate, start=1.0, seconds=1.0):
    return x[int(start * rate):int((start + seconds) * rate), 0]


def main(argv):
    command = argv[1]
    if command == 'make':
        write_wav(argv[3], RATE, sung_vowel(float(argv[2])))
        return 0
    if command == 'f0':
        rate, x = read_wav(argv[2])
        expect = float(argv[3])
        w = window(x, rate)
        acf = f0_autocorrelation(w, rate)
        harmonics = f0_harmonics(w, rate, acf)
        worst = max(abs(cents(f, expect)) for f in [acf] + harmonics)
        print(f'fixture {expect:.2f} Hz: autocorrelation {acf:.3f}, harmonics '
              + ', '.join(f'{f:.3f}' for f in harmonics))
        return 0 if worst < 0.5 else 1
    if command == 'check':
        rate, y = read_wav(argv[2])
        note = float(argv[3])
        problems = []
        if not np.all(np.isfinite(y)):
            problems.append('non-finite output samples')
        for start in (1.0, 1.9):  # two 1 s windows after the first second
            w = window(y, rate, start)
            acf = f0_autocorrelation(w, rate)
            harmonics = f0_harmonics(w, rate, acf)
            fft = float(np.mean(harmonics))
            print(f'  {start:.1f}-{start + 1:.1f} s: autocorrelation {acf:.3f} Hz '
                  f'({cents(acf, note):+.2f} c), harmonics 2-4 '
                  + ', '.join(f'{f:.3f}' for f in harmonics) + f' ({cents(fft, note):+.2f} c)')
            if abs(cents(acf, note)) > 2.0:
                problems.append(f'autocorrelation f0 {acf:.3f} Hz is {cents(acf, note):+.2f} cents from {note} Hz')
            if abs(cents(fft, note)) > 2.0:
                problems.append(f'harmonic-peak f0 {fft:.3f} Hz is {cents(fft, note):+.2f} cents from {note} Hz')
            if abs(cents(acf, fft)) > 1.0:
                problems.append(f'the two f0 measures disagree by {cents(acf, fft):+.2f} cents')
        # aubiopitch: "time midi" lines; the median after 1 s, unvoiced frames (0) left out.
        rows = [line.split() for line in open(argv[4]) if line.strip()]
        midi = np.array([float(m) for t, m in rows if float(t) >= 1.0 and float(m) > 0.0])
        if len(midi) < 20:
            problems.append(f'aubiopitch gave only {len(midi)} voiced frames after 1 s')
        else:
            expect = 69.0 + 12.0 * np.log2(note / 440.0)
            median = float(np.median(midi))
            print(f'  aubiopitch median {median:.3f} ({100.0 * (median - expect):+.2f} c)')
            if abs(median - expect) > 0.05:
                problems.append(f'aubiopitch median {median:.3f} is {100 * (median - expect):+.2f} cents '
                                f'from MIDI {expect:.3f}')
        for p in problems:
            print('  FAIL: ' + p)
        return 1 if problems else 0
    if command == 'same':
        ra, a = read_wav(argv[2])
        rb, b = read_wav(argv[3])
        if ra != rb or a.shape != b.shape or not np.array_equal(a, b):
            print(f'{argv[3]} differs from {argv[2]}')
            return 1
        return 0
    raise SystemExit(f'unknown command {command}')


if __name__ == '__main__':
    sys.exit(main(sys.argv))
