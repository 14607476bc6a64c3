#!/usr/bin/python3
"""The track analyzer's level arrays from their definitions, in numpy.

    analysis_reference.py FRAMES.f32 RATE OUT_DIR

FRAMES.f32 holds interleaved stereo float32 frames. Points are the analyzer's
slots (rate / 150 frames, the remainder spread over the first slots); only
complete points count. Writes into OUT_DIR:
  peak.u8      per point: max |x| x (255 / min(largest, 1)) in float32, truncated, at most 255
  average.u8   per point: mean |x| (both channels, in double) x 255 / largest mean, truncated
  overview.f64 per completed second: 20 log10(mean of its point means / largest such mean)
"""
import sys
import numpy as np

frames = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 2)
rate = int(sys.argv[2])
out = sys.argv[3]
quotient, remainder = divmod(rate, 150)
sizes = [quotient + (1 if s < remainder else 0) for s in range(150)]
peaks, means = [], []
position = 0
slot = 0
while position + sizes[slot] <= len(frames):
    point = np.abs(frames[position:position + sizes[slot]])
    peaks.append(point.max())
    means.append(point.astype(np.float64).sum() / (2 * sizes[slot]))
    position += sizes[slot]
    slot = (slot + 1) % 150
peaks = np.array(peaks, dtype=np.float32)
means = np.array(means)
largest = np.float32(min(peaks.max(), np.float32(1.0)))
w = np.float32(255.0) / largest
(np.minimum(np.floor(peaks * w), 255)).astype(np.uint8).tofile(out + "/peak.u8")
np.floor(means / means.max() * 255).astype(np.uint8).tofile(out + "/average.u8")
seconds = len(means) // 150
second_means = means[:seconds * 150].reshape(seconds, 150).mean(axis=1)
(20 * np.log10(second_means / second_means.max())).astype(np.float64).tofile(out + "/overview.f64")
