#!/usr/bin/env bash
# quarrytone play over every fixture format, at --pace 0 (each block as soon as
# the player has read it, so nothing depends on the machine's load), against ffmpeg's
# decode of the same file (numpy):
# - 16-bit WAV and AIFF: after the 64-frame fade-in, exactly the source samples
#   x 3.0518509e-05;
# - 24-bit and float WAV: within 2 LSB of ffmpeg's 16-bit decode;
# - MP3, MP3 VBR, M4A and ADTS AAC: aligned on ffmpeg's float decode by
#   cross-correlation (our MP3 keeps the encoder delay), at least 60 dB SNR
#   (ffmpeg's overshoots clipped as 16-bit decoders clip them);
# - every output: 1000 Hz on the left and 1500 Hz on the right, each with the
#   other tone at least 60 dB down (swapped channels fail);
# - 44.1 kHz WAV and MP3 on a 48 kHz bus: both tones within 0.05 Hz, and the
#   whole run's length within two blocks of the sounding frames of our own decode
#   (an MP3's silent encoder delay and padding are not written) x 48000 / 44100.
# Arguments, when given, name the fixtures to run (all by default).
set -euo pipefail
command -v ffmpeg >/dev/null || exit 77
"$PYTHON" -c "import numpy" 2>/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
mkdir -p tmp
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
fixtures="$QT_TEST_TMP_DIR/fixtures"

# name, comparison
cases="lr48.wav exact
lr48.aiff exact
lr48_s24.wav lsb2
lr48_f32.wav lsb2
lr48_cbr.mp3 snr
lr48_vbr.mp3 snr
lr48.m4a snr
lr48.aac snr
lr44.wav rate44
lr44_cbr.mp3 rate44"
# Arguments, when given, pick the cases by name (for a run by hand).
if [ $# -gt 0 ]; then cases=$(echo "$cases" | grep -E "^($(IFS='|'; echo "$*")) "); fi
names=$(echo "$cases" | cut -d' ' -f1)
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?

while read -r name kind; do
    in="$fixtures/$name"
    if [ "$kind" = rate44 ]; then
        "$QT_HOST" play "$in" "$name.out.wav" --pace 0 2>"$name.log"
        "$QT_HOST" decode "$in" "$name.decoded.wav" 2>"$name.decode.log"
    else
        "$QT_HOST" play "$in" "$name.out.wav" --pace 0 --seconds 1 2>"$name.log"
    fi
    case "$kind" in
        exact | lsb2) ffmpeg -nostdin -v error -i "$in" -ac 2 -f s16le -y "$name.ref" ;;
        *) ffmpeg -nostdin -v error -i "$in" -ac 2 -f f32le -y "$name.ref" ;;
    esac
done <<< "$cases"

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" <<PY
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import wav_float
from stretch_measure import measure

SCALE = np.float32(3.0518509e-05)
cases = [line.split() for line in """$cases""".splitlines()]
failures = []

def check(ok, text):
    print(("ok      " if ok else "FAILED  ") + text)
    if not ok:
        failures.append(text)

def tones(name, out, start, frames, tolerance_hz):
    for channel, hz, other in ((0, 1000.0, 1500.0), (1, 1500.0, 1000.0)):
        x = out[start:start + frames, channel].astype(np.float64)
        f, _, _ = measure(x, hz, rate=48000)
        fo, _, _ = measure(x, other, rate=48000, search_cents=5)
        spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
        bins = np.fft.rfftfreq(len(x), 1.0 / 48000)
        level = lambda f0: spectrum[np.argmin(np.abs(bins - f0))]
        down = 20 * np.log10(level(hz) / max(level(other), 1e-300))
        check(abs(f - hz) <= tolerance_hz and down >= 60,
              f"{name}: channel {channel} {f:.4f} Hz (want {hz} +- {tolerance_hz}), {other:.0f} Hz {down:.1f} dB down")

for name, kind in cases:
    rate, channels, out = wav_float.read(f"{name}.out.wav")
    check(rate == 48000 and channels == 2, f"{name}: {rate} Hz, {channels} channels")
    if kind == "rate44":
        _, decoded = wav_float.read_any(f"{name}.decoded.wav")
        sounding = np.nonzero(np.any(decoded != 0, axis=1))[0]
        frames = int(sounding[-1] - sounding[0] + 1)
        want = frames * 48000 / 44100
        # OUT starts and ends on block boundaries: up to a block of silence at each end.
        check(abs(len(out) - want) <= 1024,
              f"{name}: {len(out)} frames for {frames} sounding source frames ({want:.0f} at 48 kHz)")
        tones(name, out, 24000, 96000, 0.05)
        continue
    check(len(out) == 48000, f"{name}: {len(out)} frames written for --seconds 1")
    if kind in ("exact", "lsb2"):
        ref = np.fromfile(f"{name}.ref", dtype="<i2").reshape(-1, 2)[:len(out)]
        if kind == "exact":
            want = ref[64:].astype(np.float32) * SCALE
            bad = np.nonzero(np.any(out[64:] != want, axis=1))[0]
            check(len(bad) == 0, f"{name}: frames 64..{len(out)} exactly the source x 3.0518509e-05"
                  + (f" (first difference at frame {64 + bad[0]})" if len(bad) else ""))
        else:
            ours = np.rint(out[64:].astype(np.float64) / float(SCALE)).astype(np.int64)
            worst = int(np.abs(ours - ref[64:]).max())
            check(worst <= 2, f"{name}: within {worst} LSB of ffmpeg's 16-bit decode (allowed 2)")
    else:
        ref = np.fromfile(f"{name}.ref", dtype="<f4").reshape(-1, 2).astype(np.float64)
        ref = np.clip(ref, -1.0, 32767.0 / 32768.0)
        ours = out.astype(np.float64)
        # The lag of ours behind ffmpeg: the least squared difference over 4096
        # frames, for every lag that keeps both in range (the tones repeat every
        # 96 frames, so lags a whole number of repeats apart fit equally well).
        first = 4096
        probe = ours[first:first + 4096, 0]
        lags = np.arange(-4096, first + 1)
        windows = np.lib.stride_tricks.sliding_window_view(ref[:, 0], len(probe))
        starts = first - lags
        errors = np.sum((windows[starts] - probe) ** 2, axis=1)
        lag = int(lags[np.argmin(errors)])
        seg_ours = ours[first:len(ours) - 64]
        seg_ref = ref[first - lag:first - lag + len(seg_ours)]
        noise = np.sum((seg_ours - seg_ref) ** 2)
        snr = 10 * np.log10(np.sum(seg_ref ** 2) / max(noise, 1e-300))
        check(snr >= 60, f"{name}: {snr:.1f} dB SNR against ffmpeg at the best lag ({lag} frames)")
    tones(name, out, 4800, 38400, 1.0)

if failures:
    sys.exit(f"{len(failures)} checks failed")
PY
echo "play_formats: ok"
