#!/usr/bin/env python3
"""Compares a decode of an HLS stream with ffmpeg's decode of the same stream.

  hls_compare.py OURS.raw REF.raw [--skip FRAMES] [--max-lag FRAMES]
                 [--min-correlation C] [--max-db DB] [--expect-frames N]

Both files are interleaved stereo s16le at 48 kHz. OURS is aligned to REF by
cross-correlation (lag within +-max-lag frames); the first `skip` frames of OURS
(the decoder's start-up muting) are left out. Then each channel against its own:
the correlation must be at least C (0.999) and the RMS of the difference at most
DB (-30) dB of the reference's RMS. Prints the figures; exit status 0 when the
check passes, 1 when it fails, 77 without numpy.
"""
import argparse
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed", file=sys.stderr)
    sys.exit(77)


def load(path):
    data = np.fromfile(path, dtype="<i2").astype(np.float64)
    return data[: len(data) // 2 * 2].reshape(-1, 2)


def best_lag(ours, ref, max_lag):
    """The lag L (ours[i] ~ ref[i + L]) with the largest correlation of the mono mixes."""
    a = ours.sum(axis=1)
    b = ref.sum(axis=1)
    n = min(len(a), len(b), 48000 * 8)
    a = a[:n] - a[:n].mean()
    b = b[: n + max_lag] - b[: n + max_lag].mean()
    size = 1
    while size < len(a) + len(b):
        size *= 2
    spectrum = np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size))
    correlation = np.fft.irfft(spectrum, size)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    values = np.concatenate([correlation[: max_lag + 1], correlation[size - max_lag:]])
    return int(lags[int(np.argmax(values))])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ours")
    parser.add_argument("ref")
    parser.add_argument("--skip", type=int, default=0)
    parser.add_argument("--max-lag", type=int, default=8192)
    parser.add_argument("--min-correlation", type=float, default=0.999)
    parser.add_argument("--max-db", type=float, default=-30.0)
    parser.add_argument("--expect-frames", type=int, default=-1)
    args = parser.parse_args()

    ours = load(args.ours)
    ref = load(args.ref)
    if len(ours) <= args.skip + 24000 or len(ref) < 24000:
        print(f"too short: ours {len(ours)} frames, reference {len(ref)}")
        return 1
    lag = best_lag(ours, ref, args.max_lag)
    start = max(args.skip, -lag)
    end = min(len(ours), len(ref) - lag)
    a = ours[start:end]
    b = ref[start + lag:end + lag]
    ok = True
    report = [f"frames {len(ours)} (reference {len(ref)}), lag {lag}, compared {len(a)}"]
    for channel in (0, 1):
        x, y = a[:, channel], b[:, channel]
        correlation = float(np.corrcoef(x, y)[0, 1])
        rms_ref = float(np.sqrt(np.mean(y * y)))
        rms_diff = float(np.sqrt(np.mean((x - y) ** 2)))
        db = 20 * np.log10(rms_diff / rms_ref) if rms_diff > 0 else -200.0
        report.append(f"channel {channel}: correlation {correlation:.6f}, difference {db:.1f} dB")
        ok = ok and correlation >= args.min_correlation and db <= args.max_db
    if args.expect_frames >= 0 and abs(len(ours) - args.expect_frames) > 0:
        report.append(f"expected {args.expect_frames} frames")
        ok = False
    # L and R differ in the sources: a swap would pass each channel only by luck.
    print("; ".join(report))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
