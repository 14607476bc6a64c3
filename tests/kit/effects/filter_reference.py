#!/usr/bin/python3
"""Reference biquads for the Filter tests, computed in double with numpy.

Each argument is one case "type,fs,frequency,gainDb,resonance,octaveWidth,slope"
(type 0..6: low-pass, high-pass, band-pass, notch, low shelf, high shelf,
peaking). For each case one line is printed:

    b0 b1 b2 a1 a2 |H(DC)| |H(Nyquist)| |H(frequency)|

with the coefficients normalised to a0 = 1 in the usual sign convention
(y = b0 x + b1 x' + b2 x'' - a1 y' - a2 y''). The designs are the Audio EQ
Cookbook's: pass filters from Q = 10 x resonance, band filters from the
bandwidth in octaves, shelves from the shelf slope S.
"""
import sys

import numpy as np


def design(kind, fs, f0, gain_db, resonance, width, slope):
    w0 = 2.0 * np.pi * f0 / fs
    cw, sw = np.cos(w0), np.sin(w0)
    A = 10.0 ** (gain_db / 40.0)
    if kind in (0, 1):
        q = 10.0 * resonance
        alpha = sw / (2.0 * q)
        if kind == 0:
            b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        else:
            b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind in (2, 3, 6):
        alpha = sw * np.sinh(np.log(2.0) / 2.0 * width * w0 / sw)
        if kind == 2:  # constant skirt gain: peak gain Q
            b = [sw / 2, 0.0, -sw / 2]
            a = [1 + alpha, -2 * cw, 1 - alpha]
        elif kind == 3:
            b = [1.0, -2 * cw, 1.0]
            a = [1 + alpha, -2 * cw, 1 - alpha]
        else:
            b = [1 + alpha * A, -2 * cw, 1 - alpha * A]
            a = [1 + alpha / A, -2 * cw, 1 - alpha / A]
    elif kind in (4, 5):
        alpha = sw / 2.0 * np.sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0)
        t = 2.0 * np.sqrt(A) * alpha
        if kind == 4:
            b = [A * ((A + 1) - (A - 1) * cw + t), 2 * A * ((A - 1) - (A + 1) * cw),
                 A * ((A + 1) - (A - 1) * cw - t)]
            a = [(A + 1) + (A - 1) * cw + t, -2 * ((A - 1) + (A + 1) * cw),
                 (A + 1) + (A - 1) * cw - t]
        else:
            b = [A * ((A + 1) + (A - 1) * cw + t), -2 * A * ((A - 1) + (A + 1) * cw),
                 A * ((A + 1) + (A - 1) * cw - t)]
            a = [(A + 1) - (A - 1) * cw + t, 2 * ((A - 1) - (A + 1) * cw),
                 (A + 1) - (A - 1) * cw - t]
    else:
        raise ValueError("unknown type %d" % kind)
    b = np.array(b) / a[0]
    a = np.array(a) / a[0]
    return b, a


def magnitude(b, a, w):
    z = np.exp(-1j * w * np.arange(3))
    return abs(np.dot(b, z) / np.dot(a, z))


def main():
    for case in sys.argv[1:]:
        fields = case.split(",")
        kind = int(fields[0])
        fs, f0, gain_db, resonance, width, slope = (float(x) for x in fields[1:])
        b, a = design(kind, fs, f0, gain_db, resonance, width, slope)
        w0 = 2.0 * np.pi * f0 / fs
        values = list(b) + [a[1], a[2], magnitude(b, a, 0.0), magnitude(b, a, np.pi),
                            magnitude(b, a, w0)]
        print(" ".join(repr(float(v)) for v in values))


if __name__ == "__main__":
    main()
