#!/usr/bin/env python3
"""The edges of HLS streams against ffmpeg's decode (both s16le stereo, 48 kHz).

  hls_edges_vs_ffmpeg.py clicks OURS REF[,REF...] [--at FRAME,...]
      Every click of each reference (a peak of at least 40 % of its largest,
      1 ms apart from louder ones) is in OURS within 2 frames at half its
      height or more. A reference is placed at the frame given by --at (0 for
      the first); several references are the parts of a stream in order.
  hls_edges_vs_ffmpeg.py seams OURS REF BOUNDARY_SECONDS,...
      OURS follows REF at one lag over the whole stream: the lag measured
      50 ms before and after each boundary (as the segments list it) is the
      same, the difference around each boundary is -30 dB or less, and no
      5 ms window of the steady tone is 3 dB below the median of its
      neighbours.
  hls_edges_vs_ffmpeg.py low OURS REF
      The clicks in place (as above, with lag 0), the same length, and the
      last 100 ms (the tone to the last source sample) within -25 dB.
Exit status 0 when the check passes, 1 when it fails, 77 without numpy.
"""
import os
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed", file=sys.stderr)
    sys.exit(77)


def load(path):
    data = np.fromfile(path, dtype="<i2").astype(np.float64)
    return data[: len(data) // 2 * 2].reshape(-1, 2)


def clicks_of(ref):
    a = np.abs(ref[:, 0]).copy()
    top = a.max()
    found = []
    while True:
        i = int(np.argmax(a))
        if a[i] < 0.4 * top:
            break
        found.append(i)
        a[max(0, i - 48):i + 49] = 0
    return sorted(found)


def check_clicks(ours, ref, offset, failures, label):
    for c in clicks_of(ref):
        want = abs(ref[c, 0])
        window = np.abs(ours[max(0, c + offset - 2):c + offset + 3, 0])
        got = window.max() if len(window) else 0
        ok = got >= 0.5 * want
        print(f"{label} click at {c / 48.0:.2f} ms: reference {want:.0f}, ours {got:.0f}{'' if ok else '  FAIL'}")
        if not ok:
            failures.append(f"{label}: the click at {c} frames")


def db(a, b):
    return 20 * np.log10(np.sqrt(np.mean((a - b) ** 2)) / np.sqrt(np.mean(b ** 2)) + 1e-12)


def local_lag(ours, ref, centre, guess, span=4800, search=64):
    a = ours[centre - span // 2:centre + span // 2, 0]
    best, lag = None, guess
    for l in range(guess - search, guess + search + 1):
        lo = centre - span // 2 + l
        if lo < 0 or lo + span > len(ref):
            continue
        e = np.sum((a - ref[lo:lo + span, 0]) ** 2)
        if best is None or e < best:
            best, lag = e, l
    return lag


def main():
    mode, ours_path = sys.argv[1], sys.argv[2]
    ours = load(ours_path)
    failures = []
    if mode == "clicks":
        refs = [load(p) for p in sys.argv[3].split(",")]
        at = [int(x) for x in sys.argv[5].split(",")] if len(sys.argv) > 5 else [0]
        for k, ref in enumerate(refs):
            check_clicks(ours, ref, at[k], failures, f"part {k}")
    elif mode == "seams":
        ref = load(sys.argv[3])
        bounds = [float(x) for x in sys.argv[4].split(",")]
        # The global lag: the best correlation over the whole stream.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit", "media", "hls"))
        from hls_compare import best_lag
        guess = best_lag(ours, ref, 8192)
        print(f"lag {guess}")
        for b in bounds:
            c = int(round(b * 48000))
            if c - 9600 + min(guess, 0) < 0 or c + 9600 + max(guess, 0) > min(len(ours), len(ref)):
                continue  # a boundary too near an end to look at both sides
            before = local_lag(ours, ref, c - 2400 - 2400, guess)
            after = local_lag(ours, ref, c + 2400 + 2400, guess)
            d = db(ours[c - 4800:c + 4800], ref[c - 4800 + guess:c + 4800 + guess])
            print(f"boundary {b:.3f} s: lag before {before}, after {after}, difference {d:.1f} dB")
            if before != guess or after != guess or d > -30:
                failures.append(f"the boundary at {b:.3f} s")
        level = 20 * np.log10(np.sqrt(np.convolve(ours[:, 0] ** 2, np.ones(240) / 240, "valid")[::240]) + 1e-9)
        for i in range(20, len(level) - 24):
            neighbours = np.median(np.concatenate([level[i - 4:i], level[i + 1:i + 5]]))
            if level[i] < neighbours - 3:
                failures.append(f"the 5 ms window at {i * 5} ms is {neighbours - level[i]:.1f} dB low")
                break
    elif mode == "low":
        ref = load(sys.argv[3])
        check_clicks(ours, ref[: len(ref) - 72000], 0, failures, "low")
        print(f"frames {len(ours)}, reference {len(ref)}")
        if len(ours) != len(ref):
            failures.append("the length")
        d = db(ours[len(ref) - 4800:len(ref)], ref[-4800:]) if len(ours) >= len(ref) else 0.0
        print(f"last 100 ms: {d:.1f} dB")
        if d > -25:
            failures.append("the last 100 ms")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
