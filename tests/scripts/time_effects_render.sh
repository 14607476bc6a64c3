#!/usr/bin/env bash
# The command-line host renders a 10 s stereo file through Echo, Flanger and
# Reverb: enabled, the output keeps the length and rate, stays finite and
# differs from the input; left at their defaults, the nodes pass the samples
# through unchanged.
set -euo pipefail
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"

sox -R -n -r 48000 -c 2 -b 32 -e floating-point in.wav \
    synth 10 pinknoise synth 10 sine amod 2 tremolo 3 60 vol 0.5
"$QT_HOST" render Echo,Flanger,Reverb in.wav wet.wav --block 4096 \
    --set Echo.enabled=true --set Flanger.enabled=true --set Reverb.enabled=true
"$QT_HOST" render Echo,Flanger,Reverb in.wav dry.wav --block 4096

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from wav_float import read

rate_in, ch_in, x = read('in.wav')
rate_w, ch_w, wet = read('wet.wav')
rate_d, ch_d, dry = read('dry.wav')
problems = []
if (rate_w, ch_w, wet.shape) != (rate_in, ch_in, x.shape):
    problems.append(f'wet output format/length {rate_w} {ch_w} {wet.shape} vs {rate_in} {ch_in} {x.shape}')
if not np.all(np.isfinite(wet)):
    problems.append('wet output has non-finite samples')
if wet.shape == x.shape and np.max(np.abs(wet - x)) < 1e-3:
    problems.append('wet output does not differ from the input')
if dry.shape != x.shape or not np.array_equal(dry, x):
    problems.append('defaults do not pass the samples through unchanged')
if problems:
    print('\n'.join(problems))
    sys.exit(1)
print(f'ok: {x.shape[0]} frames, max difference enabled {np.max(np.abs(wet - x)):.3f}')
PY
