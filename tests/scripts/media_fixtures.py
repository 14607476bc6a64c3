#!/usr/bin/env python3
"""Audio fixtures of the media tests, made by sox, ffmpeg and lame, and a numpy
model of the PCM readers' conversion.

  media_fixtures.py make DIR NAME...   make the named fixtures in DIR (those
                                       missing); each is written under a
                                       temporary name and renamed, so parallel
                                       test processes never see half a file
  media_fixtures.py list               the fixture names, one a line
  media_fixtures.py model IN OUT       the interleaved stereo s16le frames that
                                       the readers' formulas give for the WAV,
                                       AIFF or AIFC file IN

Exit status 77 when a tool a fixture needs (or numpy, for the model) is missing.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SECONDS = "0.5"
RATE = "44100"


def sox_noise(channels, bits, encoding="signed-integer", kind="wav"):
    # Full-scale white noise: clipped samples included.
    return [["sox", "-D", "-n", "-r", RATE, "-c", str(channels), "-b", str(bits), "-e", encoding,
             "-t", kind, "{out}", "synth", SECONDS, "whitenoise"]]


def ffmpeg_noise(codec, fmt, channels=2):
    return [["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
             f"anoisesrc=d={SECONDS}:c=white:r={RATE}:a=1:seed=7",
             "-ac", str(channels), "-c:a", codec, "-f", fmt, "-y", "{out}"]]


def lame_tone():
    return [["sox", "-D", "-n", "-r", RATE, "-c", "2", "-b", "16", "{tmp}.wav", "synth", SECONDS, "sine", "440"],
            ["lame", "--quiet", "-b", "128", "{tmp}.wav", "{out}"]]


RECIPES = {
    # Decoded.
    "sox_s16_stereo.wav": sox_noise(2, 16),
    "sox_s16_mono.wav": sox_noise(1, 16),
    "sox_s24_stereo.wav": sox_noise(2, 24),
    "sox_s32_stereo.wav": sox_noise(2, 32),
    "sox_f32_stereo.wav": sox_noise(2, 32, "floating-point"),
    "ffmpeg_f32_stereo.wav": ffmpeg_noise("pcm_f32le", "wav"),
    "sox_s16_stereo.aiff": sox_noise(2, 16, kind="aiff"),
    "sox_s24_stereo.aiff": sox_noise(2, 24, kind="aiff"),
    "sox_s32_stereo.aiff": sox_noise(2, 32, kind="aiff"),
    "sox_s24_mono.aiff": sox_noise(1, 24, kind="aiff"),
    "sox_none.aifc": sox_noise(2, 16, kind="aifc"),
    "ffmpeg_sowt.aifc": ffmpeg_noise("pcm_s16le", "aiff"),
    # Refused.
    "sox_u8.wav": sox_noise(2, 8, "unsigned-integer"),
    "sox_s8.aiff": sox_noise(2, 8, kind="aiff"),
    "sox_3ch.wav": sox_noise(3, 16),
    "ffmpeg_f64.wav": ffmpeg_noise("pcm_f64le", "wav"),
    "ffmpeg_adpcm.wav": ffmpeg_noise("adpcm_ms", "wav"),
    "ffmpeg_fl32.aifc": ffmpeg_noise("pcm_f32be", "aiff"),
    # Formats whose readers come later.
    "ffmpeg_mp3.wav": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=d={SECONDS}:r={RATE}",
                        "-c:a", "libmp3lame", "-f", "wav", "-y", "{out}"]],
    "ffmpeg.m4a": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=d={SECONDS}:r={RATE}",
                    "-c:a", "aac", "-f", "mp4", "-y", "{out}"]],
    "lame.mp3": lame_tone(),
}


def make(directory, name):
    target = os.path.join(directory, name)
    if os.path.exists(target):
        return 0
    recipe = RECIPES.get(name)
    if recipe is None:
        print(f"media_fixtures: no recipe for {name}", file=sys.stderr)
        return 2
    for step in recipe:
        if shutil.which(step[0]) is None:
            print(f"media_fixtures: {step[0]} is not installed", file=sys.stderr)
            return 77
    os.makedirs(directory, exist_ok=True)
    handle, tmp = tempfile.mkstemp(prefix="." + name + ".", dir=directory)
    os.close(handle)
    ext = os.path.splitext(name)[1]
    out = tmp + ext
    try:
        for step in recipe:
            cmd = [part.format(out=out, tmp=tmp) for part in step]
            done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                print(f"media_fixtures: {' '.join(cmd)}: {done.stderr.decode(errors='replace')}",
                      file=sys.stderr)
                return 1
        os.replace(out, target)
        return 0
    finally:
        for leftover in (tmp, out, tmp + ".wav"):
            if os.path.exists(leftover):
                os.unlink(leftover)


# ---------------------------------------------------------------- the model

def chunks(data, start, big_endian):
    """(id, payload offset, size) of the chunks from `start`."""
    p = start
    while p + 8 <= len(data):
        cid = data[p:p + 4]
        size = struct.unpack(">I" if big_endian else "<I", data[p + 4:p + 8])[0]
        yield cid, p + 8, size
        p += 8 + size + (size & 1)


def extended_rate(b):
    mantissa = struct.unpack(">I", b[2:6])[0]
    shift = (30 - b[1]) & 0xFF
    if shift == 0:
        return mantissa
    if shift > 32:
        return 0
    return (mantissa >> shift if shift < 32 else 0) + ((mantissa >> (shift - 1)) & 1)


def describe(data):
    """(format, channels, big_endian, data offset, frames, rate) of a PCM file."""
    if data[:4] == b"RIFF":
        fmt = None
        for cid, p, size in chunks(data, 12, False):
            if cid == b"fmt ":
                tag, channels, rate = struct.unpack("<HHI", data[p:p + 8])
                bits = struct.unpack("<H", data[p + 14:p + 16])[0]
                if tag == 0xFFFE and size >= 26:
                    tag = struct.unpack("<H", data[p + 24:p + 26])[0]
                kind = "float" if tag == 3 else "int"
                fmt = (kind, bits, channels, rate)
            elif cid == b"data":
                kind, bits, channels, rate = fmt
                bpf = bits // 8 * channels
                avail = min(size, len(data) - p)
                return (kind, bits), channels, False, p, avail // bpf, rate
        raise ValueError("no data chunk")
    if data[:4] == b"FORM":
        aifc = data[8:12] == b"AIFC"
        comm = None
        for cid, p, size in chunks(data, 12, True):
            if cid == b"COMM":
                channels, frames, bits = struct.unpack(">HIH", data[p:p + 8])
                rate = extended_rate(data[p + 8:p + 18])
                little = aifc and data[p + 18:p + 22] in (b"sowt", b"61ni", b"42ni", b"23ni")
                comm = (channels, frames, bits, rate, little)
            elif cid == b"SSND":
                offset = struct.unpack(">I", data[p:p + 4])[0]
                channels, frames, bits, rate, little = comm
                start = p + 8 + offset
                avail = min(size - 8 - offset, len(data) - start)
                bpf = bits // 8 * channels
                return ("int", bits), channels, not little, start, min(frames, avail // bpf), rate
        raise ValueError("no SSND chunk")
    raise ValueError("not a WAV or AIFF file")


def model(path):
    import numpy as np

    data = open(path, "rb").read()
    (kind, bits), channels, big, start, frames, _ = describe(data)
    count = frames * channels
    raw = data[start:start + count * bits // 8]
    order = ">" if big else "<"
    if kind == "float":
        x = np.frombuffer(raw, dtype=order + "f4").astype(np.float32)
        x = np.nan_to_num(x, nan=0.0, posinf=1.0, neginf=-1.0)
        x = np.clip(x, np.float32(-1.0), np.float32(1.0))
        out = np.trunc(x * np.float32(32767.0)).astype(np.int16)
    elif bits == 16:
        out = np.frombuffer(raw, dtype=order + "i2").astype(np.int16)
    elif bits == 24:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.uint32)
        hi, mid, lo = (b[:, 0], b[:, 1], b[:, 2]) if big else (b[:, 2], b[:, 1], b[:, 0])
        s = ((hi << 24) | (mid << 16) | (lo << 8)).astype(np.uint32).view(np.int32)
        scale = np.float32((32767.0 + 1.0 / 256.0) / 2147483648.0)
        out = np.trunc(s.astype(np.float32) * scale).astype(np.int16)
    elif bits == 32:
        s = np.frombuffer(raw, dtype=order + "i4")
        scale = np.float32(32767.0 / 2147483648.0)
        out = np.trunc(s.astype(np.float32) * scale).astype(np.int16)
    else:
        raise ValueError(f"{bits}-bit samples")
    out = out.reshape(-1, channels)
    if channels == 1:
        out = np.repeat(out, 2, axis=1)
    return out.astype("<i2").tobytes()


def main(argv):
    if len(argv) >= 3 and argv[1] == "make":
        status = 0
        for name in argv[3:]:
            status = make(argv[2], name)
            if status != 0:
                return status
        return status
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(RECIPES))
        return 0
    if len(argv) == 4 and argv[1] == "model":
        try:
            import numpy  # noqa: F401
        except ImportError:
            print("media_fixtures: numpy is not installed", file=sys.stderr)
            return 77
        with open(argv[3], "wb") as f:
            f.write(model(argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
