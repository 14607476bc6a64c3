#!/usr/bin/env bash
# "quarrytone render PitchShift" gives back the samples it was given: the node
# has no property, so in a host graph it stays at no shift and passes audio
# through unchanged, for stereo and mono, for several block sizes (one longer
# than the node's internal pieces).
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"

sox -R -n -r 44100 -c 2 -b 32 -e floating-point stereo.wav synth 3 pinknoise synth 3 sine 440 vol 0.5
sox -R -n -r 48000 -c 1 -b 32 -e floating-point mono.wav synth 2 whitenoise vol 0.3
for block in 512 4096 60000; do
    "$QT_HOST" render PitchShift stereo.wav stereo_$block.wav --block $block
    "$QT_HOST" render PitchShift mono.wav mono_$block.wav --block $block
done

"$PYTHON" - <<'PY'
import struct, sys
import numpy as np

def read(path):
    # 32-bit float WAV: the fmt and data chunks, found by hand.
    data = open(path, 'rb').read()
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b'fmt ':
            fmt = struct.unpack('<HHIIHH', body[:16])
        elif cid == b'data':
            samples = np.frombuffer(body, dtype='<f4')
        pos += 8 + size + (size & 1)
    assert fmt is not None and samples is not None, path
    return fmt[2], fmt[1], samples.reshape(-1, fmt[1])

problems = []
for name in ('stereo', 'mono'):
    rate, channels, x = read(f'{name}.wav')
    for block in (512, 4096, 60000):
        r, c, y = read(f'{name}_{block}.wav')
        if (r, c) != (rate, channels) or y.shape != x.shape or not np.array_equal(x.view(np.uint32), y.view(np.uint32)):
            problems.append(f'{name}, block {block}: output differs from the input')
        else:
            print(f'{name}, block {block}: {y.shape[0]} frames x {c} identical')
if problems:
    print('\n'.join(problems))
    sys.exit(1)
PY
