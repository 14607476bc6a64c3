"""WAV reading and writing for the script tests (numpy).

The wave module reads PCM only, and sox writes float files with an extensible
header, so the fmt and data chunks are found by hand.

Used as a module: a script in this directory imports it directly; an inline
script puts this directory on sys.path first.
"""

import struct

import numpy as np


def _chunks(path):
    """(format tag, channels, rate, bits, data bytes) of a WAV file; an
    extensible header gives its sub-format's tag."""
    data = open(path, 'rb').read()
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if cid == b'fmt ':
            fmt = struct.unpack('<HHIIHH', chunk[:16])
            if fmt[0] == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack('<H', chunk[24:26])[0],) + fmt[1:]
        elif cid == b'data':
            body = chunk
        pos += 8 + size + (size & 1)
    if fmt is None or body is None:
        raise SystemExit(f'{path}: no fmt or data chunk')
    tag, channels, rate, _, _, bits = fmt
    return tag, channels, rate, bits, body


def read(path):
    """(rate, channels, frames x channels float32) of a 32-bit float WAV, the
    samples exactly as stored."""
    tag, channels, rate, bits, body = _chunks(path)
    if (tag, bits) != (3, 32):
        raise SystemExit(f'{path}: not a 32-bit float WAV ({tag}/{bits})')
    return rate, channels, np.frombuffer(body, dtype='<f4').reshape(-1, channels)


def read_any(path):
    """(rate, frames x channels float64) of a float or 16/32-bit PCM WAV."""
    tag, channels, rate, bits, body = _chunks(path)
    if tag == 3 and bits == 32:
        x = np.frombuffer(body, dtype='<f4').astype(np.float64)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(body, dtype='<i2') / 32768.0
    elif tag == 1 and bits == 32:
        x = np.frombuffer(body, dtype='<i4') / 2147483648.0
    else:
        raise SystemExit(f'{path}: unsupported WAV format {tag}/{bits}')
    return rate, x.reshape(-1, channels)


def write(path, rate, samples):
    """A 32-bit float WAV; samples is frames x channels, or one channel."""
    samples = np.asarray(samples, dtype='<f4')
    if samples.ndim == 1:
        samples = samples[:, None]
    channels = samples.shape[1]
    data = samples.tobytes()
    fmt = struct.pack('<HHIIHH', 3, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 4 + 8 + len(fmt) + 8 + len(data)) + b'WAVE')
        f.write(b'fmt ' + struct.pack('<I', len(fmt)) + fmt)
        f.write(b'data' + struct.pack('<I', len(data)) + data)


def compare_played(out_path, source_path, fade=64, slack=512):
    """How a float WAV written by the player compares with the 16-bit stereo
    WAV it played: (ok, out frames, source frames, first differing frame or
    None). ok: the lengths differ by at most `slack` frames and every sample
    between the `fade` frames at either end is the source's, exactly."""
    body = _chunks(source_path)[4]
    src = np.frombuffer(body, dtype='<i2').reshape(-1, 2).astype(np.float32) * np.float32(3.0518509e-05)
    _, _, out = read(out_path)
    n = min(len(out), len(src))
    bad = np.nonzero(np.any(out[fade:n - fade] != src[fade:n - fade], axis=1))[0]
    first = fade + int(bad[0]) if len(bad) else None
    return abs(len(out) - len(src)) <= slack and first is None, len(out), len(src), first


def played_span(out_path, decoded_path, block, fade=64):
    """How a float WAV written by `play` compares with the 16-bit stereo WAV
    `decode` wrote of the same source, where play writes from the block of
    the first sound: (decoded frames, played frames, first sounding frame,
    frames play has to write, problems). Every sample between the fades is
    decode's, exactly; play writes all of it and less than a block after it,
    and nothing sounds after the end and its fade."""
    body = _chunks(decoded_path)[4]
    src = np.frombuffer(body, dtype='<i2').reshape(-1, 2).astype(np.float32) * np.float32(3.0518509e-05)
    _, _, out = read(out_path)
    first = int(np.nonzero(np.any(src != 0, axis=1))[0][0])
    start = first // block * block
    audio = len(src) - start
    n = min(len(out), audio)
    bad = np.nonzero(np.any(out[fade:n - fade] != src[start + fade:start + n - fade], axis=1))[0]
    problems = []
    if len(out) < audio:
        problems.append(f"{audio - len(out)} frames of the end not played")
    if len(out) >= audio + block:
        problems.append(f"{len(out) - audio} frames after the end")
    if len(bad):
        problems.append(f"{len(bad)} frames differ, the first at decode frame {start + fade + int(bad[0])}")
    if np.any(out[audio + fade:] != 0):
        problems.append("sound after the end and its fade")
    return len(src), len(out), first, audio, problems
