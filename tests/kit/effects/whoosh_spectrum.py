#!/usr/bin/python3
"""Averaged power spectrum of an interleaved stereo float32 recording.

Usage: whoosh_spectrum.py FILE RATE CUTOFF

Splits each channel into Hann-windowed segments of 4096 samples (half
overlapping) and averages the power spectra of all segments of both channels.
The average is smoothed over 1/6 octave (each bin becomes the mean of the bins
within a twelfth of an octave of it). Prints one line:

  peak=<frequency of the largest smoothed bin from 20 Hz on, in Hz>
  down=<dB by which the mean power within +-5% of 4 x CUTOFF lies below that peak>
"""
import sys

import numpy as np


def averaged_power(x, n):
    hop = n // 2
    window = np.hanning(n)
    count = (len(x) - n) // hop + 1
    power = np.zeros(n // 2 + 1)
    for i in range(count):
        power += np.abs(np.fft.rfft(x[i * hop:i * hop + n] * window)) ** 2
    return power / count


def main():
    path, rate, cutoff = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    frames = np.fromfile(path, dtype=np.float32).astype(np.float64).reshape(-1, 2)
    n = 4096
    power = (averaged_power(frames[:, 0], n) + averaged_power(frames[:, 1], n)) / 2.0
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    smooth = np.empty_like(power)
    for i, f in enumerate(freqs):
        near = (freqs >= f * 2.0 ** (-1.0 / 12.0)) & (freqs <= f * 2.0 ** (1.0 / 12.0))
        smooth[i] = power[near].mean() if near.any() else power[i]
    usable = freqs >= 20.0
    peak_index = int(np.argmax(np.where(usable, smooth, 0.0)))
    band = (freqs >= 4.0 * cutoff * 0.95) & (freqs <= 4.0 * cutoff * 1.05)
    down = float("nan")
    if band.any():
        down = 10.0 * np.log10(smooth[peak_index] / np.mean(power[band]))
    print("peak=%.3f down=%.3f" % (freqs[peak_index], down))


if __name__ == "__main__":
    main()
