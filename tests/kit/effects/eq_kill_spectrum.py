#!/usr/bin/python3
"""How far a killed band of the three-band equaliser falls, from white noise.

Usage: eq_kill_spectrum.py DRY KILLED RATE CENTRE

DRY and KILLED are interleaved stereo float32 recordings of the same white
noise, without and with the band killed. Each channel is split into
Hann-windowed segments of RATE / 2 samples (2 Hz apart, half overlapping) and
the power spectra of all segments of both channels are averaged. Prints one
line:

  rise=<largest rise of KILLED over DRY, in dB, of the averages over a sixth of
        an octave around each bin from 20 Hz to 0.98 x Nyquist>
  centre=<dB by which KILLED lies below DRY over a twelfth of an octave around
          CENTRE; nan when CENTRE is 0>
"""
import sys

import numpy as np


def averaged_power(path, n):
    frames = np.fromfile(path, dtype=np.float32).astype(np.float64).reshape(-1, 2)
    hop = n // 2
    window = np.hanning(n)
    power = np.zeros(n // 2 + 1)
    count = 0
    for channel in (0, 1):
        x = frames[:, channel]
        for start in range(0, len(x) - n + 1, hop):
            power += np.abs(np.fft.rfft(x[start:start + n] * window)) ** 2
            count += 1
    return power / count


def band_mean(power, freqs, centre, half_octaves):
    near = (freqs >= centre * 2.0 ** -half_octaves) & (freqs <= centre * 2.0 ** half_octaves)
    return power[near].mean()


def main():
    dry_path, killed_path = sys.argv[1], sys.argv[2]
    rate, centre = float(sys.argv[3]), float(sys.argv[4])
    n = int(rate) // 2
    dry, killed = averaged_power(dry_path, n), averaged_power(killed_path, n)
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    rise = -np.inf
    for f in freqs[(freqs >= 20.0) & (freqs <= 0.49 * rate)][::4]:
        rise = max(rise, 10.0 * np.log10(band_mean(killed, freqs, f, 1.0 / 12.0) /
                                         band_mean(dry, freqs, f, 1.0 / 12.0)))
    down = float("nan")
    if centre > 0.0:
        down = 10.0 * np.log10(band_mean(dry, freqs, centre, 1.0 / 24.0) /
                               band_mean(killed, freqs, centre, 1.0 / 24.0))
    print("rise=%.3f centre=%.3f" % (rise, down))


if __name__ == "__main__":
    main()
