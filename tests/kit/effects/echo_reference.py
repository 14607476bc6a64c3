#!/usr/bin/env python3
"""Feedback-comb echo in double precision, the reference for the Echo tests.

    r[n] = x[n] + decay * r[n - D]      (r[n] = 0 for n < 0)
    y[n] = dry * x[n] + wet * r[n]

Usage: echo_reference.py IN OUT DELAY DRY WET DECAY
IN and OUT are raw interleaved stereo float32 files.
"""
import sys

import numpy as np


def main():
    src, dst = sys.argv[1], sys.argv[2]
    delay = int(sys.argv[3])
    dry, wet, decay = (float(v) for v in sys.argv[4:7])
    x = np.fromfile(src, dtype=np.float32).astype(np.float64).reshape(-1, 2)
    r = np.zeros_like(x)
    # One delay period at a time: each period depends only on the previous one.
    for start in range(0, len(x), delay):
        end = min(start + delay, len(x))
        r[start:end] = x[start:end]
        if start >= delay:
            r[start:end] += decay * r[start - delay:end - delay]
    y = dry * x + wet * r
    y.astype(np.float32).tofile(dst)


if __name__ == "__main__":
    main()
