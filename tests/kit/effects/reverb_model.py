#!/usr/bin/python3
"""Frame-by-frame model of the kit reverb in single precision.

Usage: reverb_model.py IN OUT CALL_FRAMES MIX WIDTH DAMPING ROOM

IN holds raw interleaved stereo float32 frames, fed to a reverb that was just
enabled, in calls of CALL_FRAMES frames (each cut into blocks of at most 1024).
The pre-delay is 0 ms and the low cut off. OUT receives the output frames.

Every operation is rounded to float32 in the order the reverb does it, so the
result differs from the kit only where a library cosine does.
"""
import sys

import numpy as np

f32 = np.float32
COMBS = [1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617,
         1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640]
ALLPASSES_L = [556, 441, 341, 225]
ALLPASSES_R = [579, 464, 364, 248]


def mix_gains(mix):
    mix = f32(mix)
    if mix > f32(0.99):
        return f32(0), f32(1)
    if mix < f32(0.01):
        return f32(1), f32(0)
    third = f32(0.33333334)
    dry = f32(1) if mix < third else f32(np.cos(f32(f32(2.3561945) * f32(mix - third))))
    wet = f32(np.cos(f32(f32(1.5707964) * f32(f32(1) - mix))))
    return dry, wet


def ramp(start, step, n):
    """start, start + step, ... as a running float32 sum."""
    seq = np.full(n, step, dtype=f32)
    seq[0] = start
    return np.cumsum(seq, dtype=f32)


def combs(mono, damp1, damp2, feedback):
    n = len(mono)
    lengths = np.array(COMBS)
    written = np.zeros((n, 16), dtype=f32)  # the value each comb stores at each frame
    outs = np.zeros((n, 16), dtype=f32)
    store = np.zeros(16, dtype=f32)
    cols = np.arange(16)
    step = min(COMBS)  # within a stretch this short every read was written earlier
    for start in range(0, n, step):
        end = min(n, start + step)
        idx = np.arange(start, end)[:, None] - lengths[None, :]
        o = np.where(idx >= 0, written[np.clip(idx, 0, None), cols], f32(0)).astype(f32)
        outs[start:end] = o
        od2 = (o * damp2).astype(f32)
        stores = np.empty_like(od2)
        for k in range(end - start):
            store = (store * damp1).astype(f32) + od2[k]
            stores[k] = store
        written[start:end] = mono[start:end, None] + (stores * feedback).astype(f32)
    left = outs[:, 0].copy()
    for c in range(1, 8):
        left = left + outs[:, c]
    right = outs[:, 8].copy()
    for c in range(9, 16):
        right = right + outs[:, c]
    return left, right


def allpass(x, length):
    n = len(x)
    stored = np.zeros(n, dtype=f32)
    y = np.zeros(n, dtype=f32)
    for start in range(0, n, length):
        end = min(n, start + length)
        if start >= length:
            bufout = stored[start - length:end - length]
        else:
            bufout = np.zeros(end - start, dtype=f32)
        xs = x[start:end]
        stored[start:end] = xs + (bufout * f32(0.5)).astype(f32)
        y[start:end] = bufout - xs
    return y


def main():
    src, dst, call = sys.argv[1], sys.argv[2], int(sys.argv[3])
    mix, width, damping, room = (f32(float(v)) for v in sys.argv[4:8])
    x = np.fromfile(src, dtype=f32).reshape(-1, 2)
    n = len(x)

    blocks = []
    pos = 0
    while pos < n:
        c = min(call, n - pos)
        o = 0
        while o < c:
            b = min(1024, c - o)
            blocks.append((pos + o, b))
            o += b
        pos += c

    # The pre-delay at 0 ms: its first block crossfades the frames just written
    # (read position 0) into the same frames; later blocks return them as they are.
    delayed = x.copy()
    s0, n0 = blocks[0]
    r = f32(1) / f32(n0)
    ga = ramp(f32(1), f32(f32(-1) * r), n0)[:, None]
    gb = ramp(f32(0), f32(f32(1) * r), n0)[:, None]
    seg = x[s0:s0 + n0]
    delayed[s0:s0 + n0] = (seg * ga).astype(f32) + (seg * gb).astype(f32)

    mono = ((delayed[:, 0] + delayed[:, 1]) * f32(0.015)).astype(f32)
    # A comb input of 1e26 or more (or not finite) is no audio and feeds 0.
    with np.errstate(invalid='ignore'):
        mono[~(np.abs(mono) < f32(1e26))] = f32(0)
    damp1 = f32(damping * f32(0.4))
    damp2 = f32(f32(1) - damp1)
    feedback = f32(0.98) if room > f32(0.98) else f32(f32(f32(2) * room) - f32(room * room))
    a_left, a_right = combs(mono, damp1, damp2, feedback)
    for length in ALLPASSES_L:
        a_left = allpass(a_left, length)
    for length in ALLPASSES_R:
        a_right = allpass(a_right, length)

    dry, wet = mix_gains(mix)
    wet1 = f32(wet * f32(f32(width * f32(0.5)) + f32(0.5)))
    wet2 = f32(wet * f32(f32(f32(1) - width) * f32(0.5)))
    out = np.zeros_like(x)
    reached = (f32(1), f32(0), f32(0))
    for start, frames in blocks:
        targets = (dry, wet1, wet2)
        gains = [ramp(r0, f32(f32(t - r0) / f32(frames)), frames) for r0, t in zip(reached, targets)]
        gd, g1, g2 = gains
        aL = a_left[start:start + frames]
        aR = a_right[start:start + frames]
        wetL = (aL * g1).astype(f32) + (aR * g2).astype(f32)
        wetR = (aR * g1).astype(f32) + (aL * g2).astype(f32)
        out[start:start + frames, 0] = wetL + (x[start:start + frames, 0] * gd).astype(f32)
        out[start:start + frames, 1] = wetR + (x[start:start + frames, 1] * gd).astype(f32)
        reached = targets
    out.astype(f32).tofile(dst)


if __name__ == "__main__":
    main()
