#!/usr/bin/env bash
# End to end: `quarrytone render AEC mic.wav out.wav --aux speaker.wav`.
#
# sox makes 4 s of white noise at 48 kHz as the loudspeaker feed; numpy makes the
# microphone from it through a 2 ms delay and a 5 ms exponentially decaying
# tail (the echo path fits the node's 512 taps at 48 kHz), with a little noise
# of its own 60 dB below the echo. The node's output is aligned for its 32-sample
# lag, and the echo return loss enhancement over the last 2 s must be at least
# 20 dB. A second run with stereo files (the echo split over the two microphone
# channels, the loudspeaker feed over two channels) must do the same, and so must
# a run in host blocks of 3 frames (the canceller learns per hop of its own, not
# per host block).
set -euo pipefail

: "${QT_HOST:?}" "${QT_TEST_TMP_DIR:?}"
PYTHON="${PYTHON:-/usr/bin/python3}"
command -v sox >/dev/null || { echo "sox is not installed: skipped"; exit 77; }
"$PYTHON" -c 'import numpy' 2>/dev/null || { echo "python3 with numpy is not installed: skipped"; exit 77; }
[ -x "$QT_HOST" ] || { echo "the host $QT_HOST is not built" >&2; exit 1; }

work="$QT_TEST_TMP_DIR"
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work"
mkdir -p "$work"

sox -R -D -n -r 48000 -c 1 -b 32 -e floating-point "$work/speaker.wav" synth 4 whitenoise vol 0.5

"$PYTHON" - "$work" "$scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
import numpy as np
from wav_float import read_any as read_float_wav, write as write_float_wav

work = sys.argv[1]

rate, speaker = read_float_wav(work + "/speaker.wav")
speaker = speaker[:, 0]
assert rate == 48000
delay = int(0.002 * rate)      # 96 samples
tail = int(0.005 * rate)       # 240 samples, decaying to about -60 dB
rng = np.random.default_rng(1234)
n = np.arange(tail)
path = np.zeros(delay + tail)
path[delay] = 0.6
path[delay + 1:] = 0.3 * np.exp(-6.9 * n[1:] / tail) * rng.standard_normal(tail - 1)
echo = np.convolve(speaker, path)[: len(speaker)]
noise = rng.standard_normal(len(echo)) * np.sqrt(np.mean(echo ** 2)) * 1e-3
mic = echo + noise
write_float_wav(work + "/mic.wav", rate, mic)
np.save(work + "/mic.npy", mic)
# Stereo: the microphone as two halves of different weight (their sum is the
# mono microphone), the loudspeaker feed split the same way.
split = 0.3 + 0.4 * rng.random(len(mic))
write_float_wav(work + "/mic2.wav", rate, np.stack([mic * split, mic * (1 - split)], axis=1))
write_float_wav(work + "/speaker2.wav", rate, np.stack([speaker * 0.25, speaker * 0.75], axis=1))
PY

"$QT_HOST" render AEC "$work/mic.wav" "$work/out.wav" --aux "$work/speaker.wav"
"$QT_HOST" render AEC "$work/mic2.wav" "$work/out2.wav" --aux "$work/speaker2.wav" --block 480
"$QT_HOST" render AEC "$work/mic.wav" "$work/out3.wav" --aux "$work/speaker.wav" --block 3

"$PYTHON" - "$work" "$scripts" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
import numpy as np
from wav_float import read_any

work = sys.argv[1]

def read_float_wav(path):
    return read_any(path)[1]

mic = np.load(work + "/mic.npy")
rate, lag = 48000, 32
failed = False
for name in ("out.wav", "out2.wav", "out3.wav"):
    out = read_float_wav(work + "/" + name)
    if out.shape[0] != len(mic):
        print(f"{name}: {out.shape[0]} frames, the microphone has {len(mic)}")
        failed = True
        continue
    if out.shape[1] == 2 and not np.array_equal(out[:, 0], out[:, 1]):
        print(f"{name}: the two output channels differ")
        failed = True
    if not np.all(np.isfinite(out)):
        print(f"{name}: non-finite output")
        failed = True
    start = len(mic) - 2 * rate
    erle = 10 * np.log10(np.sum(mic[start:-lag] ** 2) / np.sum(out[start + lag:, 0] ** 2))
    print(f"{name}: ERLE over the last 2 s {erle:.1f} dB (at least 20 dB)")
    failed = failed or not erle >= 20.0
sys.exit(1 if failed else 0)
PY
