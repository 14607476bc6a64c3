#!/usr/bin/env python3
"""Checks of decoded compressed audio for the script tests (numpy).

  compressed_audio.py same OURS.wav REF.raw [--from N] [--shift S]
      OURS (16-bit stereo WAV) equals REF (raw s16le stereo) bit for bit, with
      the same length; frames before N are not compared (OURS's must be zero);
      S > 0 compares OURS[n] with REF[n - S] (REF lacks OURS's first S frames).
  compressed_audio.py rest OURS.wav LINEAR.wav K
      OURS equals LINEAR from frame K on, bit for bit, with the same length.
  compressed_audio.py close OURS.wav REF.raw MIN_SNR_DB [--lag L]
      OURS and REF (another decoder's output, trimmed or padded differently)
      aligned by cross-correlation: SNR at least MIN_SNR_DB over the overlap,
      leaving out OURS's first 2,112 frames (the start of a stream: 576
      silent frames of MP3, the decoders' start-up); with --lag, the lag that
      aligns them must be L frames.
  compressed_audio.py recovered OURS.wav REF.raw OTHER[:SHIFT]...
      OURS (a damaged file's decode) against REF (the undamaged file's decode,
      untrimmed, so that 1,024-frame block k is AAC frame k) block by block
      from block 1: each block equals REF's at its place (SNR of 40 dB or
      more), is silence, or is the one block after a silent run (its overlap
      partner was lost); no more blocks differ than OTHER decodes. Each OTHER
      (the damaged file's decode by another decoder: a .raw or .wav, lacking
      SHIFT frames of REF's start) may drop blocks: its blocks that equal one
      of REF's, in order (also past the end of OURS), are counted, and OURS
      must equal REF in at least as many.
  compressed_audio.py tone OURS.wav LEFT_HZ RIGHT_HZ [RATE] [FRAMES]
      the strongest frequency of each channel is LEFT_HZ / RIGHT_HZ (within
      two FFT bins); with RATE and FRAMES, the WAV's rate and length too.

Prints one line per check; exits 1 with the reason when a check fails, 77
when numpy is missing.
"""
import sys
import wave

try:
    import numpy as np
except ImportError:
    print("compressed_audio: numpy is not installed", file=sys.stderr)
    sys.exit(77)


# Frames at the start of a stream left out of the "close" comparison: the MP3
# reader silences 576, and the decoders start up over the first frames.
SILENT_START = 2112


def read_wav(path):
    with wave.open(path) as w:
        if (w.getnchannels(), w.getsampwidth()) != (2, 2):
            sys.exit(f"{path}: {w.getnchannels()} channels of {w.getsampwidth()} bytes, not 16-bit stereo")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
        return data, w.getframerate()


def read_raw(path):
    return np.fromfile(path, dtype="<i2").reshape(-1, 2)


def same(args):
    ours, _ = read_wav(args[0])
    ref = read_raw(args[1])
    first, shift = 0, 0
    rest = args[2:]
    while rest:
        if rest[0] == "--from":
            first = int(rest[1])
        elif rest[0] == "--shift":
            shift = int(rest[1])
        rest = rest[2:]
    if shift > 0:
        ref = np.concatenate([np.zeros((shift, 2), dtype=ref.dtype), ref])
    if len(ours) != len(ref):
        sys.exit(f"{args[0]}: {len(ours)} frames, the reference {len(ref)}")
    if ours[:first].any():
        sys.exit(f"{args[0]}: frames before {first} are not silent")
    diff = np.nonzero((ours[first:] != ref[first:]).any(axis=1))[0]
    if len(diff):
        at = first + int(diff[0])
        sys.exit(f"{args[0]}: differs from the reference from frame {at} on ({len(diff)} frames): "
                 f"{ours[at].tolist()} against {ref[at].tolist()}")
    print(f"{args[0]}: {len(ours)} frames, equal from frame {first}")


def rest(args):
    ours, _ = read_wav(args[0])
    linear, _ = read_wav(args[1])
    k = int(args[2])
    expected = linear[k:]
    if len(ours) != len(expected):
        sys.exit(f"{args[0]}: {len(ours)} frames after the seek to {k}, the linear decode {len(expected)}")
    diff = np.nonzero((ours != expected).any(axis=1))[0]
    if len(diff):
        sys.exit(f"{args[0]}: differs from the linear decode from frame {k + int(diff[0])} on (seek to {k})")
    print(f"{args[0]}: seek to {k} equals the linear decode ({len(ours)} frames)")


def close(args):
    ours, _ = read_wav(args[0])
    ref = read_raw(args[1])
    minimum = float(args[2])
    a = ours[:, 0].astype(np.float64)
    b = ref[:, 0].astype(np.float64)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    corr = np.fft.irfft(np.fft.rfft(a, n) * np.conj(np.fft.rfft(b, n)), n)
    lag = int(np.argmax(corr))
    if lag > n // 2:
        lag -= n
    # ours[i + lag] lines up with ref[i].
    start = max(0, SILENT_START - lag)
    end = min(len(ref), len(ours) - lag)
    if end - start < len(ref) // 2:
        sys.exit(f"{args[0]}: the overlap with the reference is too short (lag {lag})")
    x = ours[start + lag:end + lag].astype(np.float64)
    y = ref[start:end].astype(np.float64)
    noise = np.sum((x - y) ** 2)
    snr = 10 * np.log10(np.sum(y ** 2) / noise) if noise > 0 else float("inf")
    if snr < minimum:
        sys.exit(f"{args[0]}: SNR {snr:.1f} dB against the reference (lag {lag}), below {minimum} dB")
    if len(args) > 4 and args[3] == "--lag" and lag != int(args[4]):
        sys.exit(f"{args[0]}: lag {lag} frames against the reference, expected {args[4]}")
    print(f"{args[0]}: lag {lag} frames, SNR {snr:.1f} dB over {end - start} frames")


BLOCK = 1024


def block_snr(a, r):
    a = a.astype(np.float64)
    r = r.astype(np.float64)
    error = np.sum((a - r) ** 2)
    return 999.0 if error == 0 else 10 * np.log10(max(np.sum(r ** 2), 1e-9) / error)


def read_any(path):
    if path.endswith(".wav"):
        with wave.open(path) as w:
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels())
        return data if data.shape[1] == 2 else np.repeat(data[:, :1], 2, axis=1)
    return read_raw(path)


def recovered(args):
    ours, ref = read_wav(args[0])[0], read_raw(args[1])
    blocks = min(len(ours), len(ref)) // BLOCK
    kinds = []
    for b in range(1, blocks):
        a, r = ours[b * BLOCK:(b + 1) * BLOCK], ref[b * BLOCK:(b + 1) * BLOCK]
        kinds.append("=" if block_snr(a, r) >= 40 else ("S" if not a.any() else "x"))
    line = "".join(kinds)
    for k, kind in enumerate(kinds):
        if kind == "x" and (k == 0 or kinds[k - 1] != "S"):
            sys.exit(f"block {k + 1} differs from the reference and follows no silence: {line}")
    matched = line.count("=")
    print(f"recovered: {matched} of {blocks - 1} blocks equal the reference, {line.count('S')} silent")
    for other in args[2:]:
        path, _, shift = other.partition(":")
        data = read_any(path)
        offset = int(shift or 0)
        r, found = 1, 0
        for j in range(len(data) // BLOCK):
            a = data[j * BLOCK:(j + 1) * BLOCK]
            for candidate in range(r, min(r + 64, len(ref) // BLOCK)):
                start = candidate * BLOCK - offset
                if start >= 0 and block_snr(a, ref[start:start + BLOCK]) >= 40:
                    found += 1
                    r = candidate + 1
                    break
        print(f"recovered: {path} has {found} such blocks")
        if matched < found:
            sys.exit(f"{found} blocks of {path} equal the reference, {matched} of ours: {line}")


def tone(args):
    ours, rate = read_wav(args[0])
    want = [float(args[1]), float(args[2])]
    if len(args) > 4:
        if rate != int(args[3]) or len(ours) != int(args[4]):
            sys.exit(f"{args[0]}: {rate} Hz and {len(ours)} frames, expected {args[3]} Hz and {args[4]} frames")
    window = np.hanning(len(ours))
    bin_hz = rate / len(ours)
    for channel, expected in enumerate(want):
        spectrum = np.abs(np.fft.rfft(ours[:, channel].astype(np.float64) * window))
        peak = float(np.argmax(spectrum)) * bin_hz
        if abs(peak - expected) > 2 * bin_hz:
            sys.exit(f"{args[0]}: channel {channel} peaks at {peak:.1f} Hz, expected {expected} Hz")
    print(f"{args[0]}: {rate} Hz, {len(ours)} frames, peaks at {want[0]:g} and {want[1]:g} Hz")


def main(argv):
    commands = {"same": same, "rest": rest, "close": close, "recovered": recovered,
                "tone": tone}
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    commands[argv[1]](argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
