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

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from wav_float import read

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
