#!/usr/bin/env bash
# One minute in sync: player A plays 120 BPM clicks (grid 250 ms, so its first
# 250 ms lie before the grid) and player B the 126 BPM clicks (grid 100 ms)
# with syncKind 2, started by playSynced at an odd moment of A's first second.
# At 44.1 and 48 kHz output, with follow values in node mode (tempo and ms
# since beat) and phase mode (plus phase and quantum):
# - B's stretching off: every click of B from its first on lies within 1 ms
#   of a click of A (onsets found by numpy in both outputs);
# - B's stretching on: the beat phases of both rendered positions agree
#   within 1 ms after every block from B's second audible block on;
# - B's playbackSpeed reads 120/126.
set -euo pipefail
[ -x /usr/bin/python3 ] || exit 77
"$PYTHON" -c 'import numpy' 2>/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
DRIVER="$QT_BIN_DIR/player_sync_render"

# Raw 16-bit stereo click tracks: a 2 ms 2 kHz burst on every beat.
"$PYTHON" - <<'PY'
import numpy as np
rate = 44100
def clicks(path, bpm, grid_ms, seconds=70):
    n = int(seconds * rate)
    x = np.zeros(n)
    burst = 0.5 * np.sin(2 * np.pi * 2000 * np.arange(int(0.002 * rate)) / rate)
    grid = round(grid_ms * rate / 1000)
    i = 0
    while True:
        at = round(i * 60 / bpm * rate) + grid
        if at + len(burst) > n:
            break
        x[at:at + len(burst)] = burst
        i += 1
    s = np.round(x * 32767).astype('<i2')
    np.stack([s, s], axis=1).tofile(path)
clicks('a.s16', 120, 250)
clicks('b.s16', 126, 100)
PY

for rate in 44100 48000; do
    for mode in node phase; do
        for stretch in off on; do
            name="${rate}_${mode}_${stretch}"
            "$DRIVER" a.s16 b.s16 "a_$name.f32" "b_$name.f32" "pos_$name.txt" --out-rate "$rate" \
                --mode "$mode" --stretch "$stretch" --call-ms 437 --seconds 60
        done
    done
done

"$PYTHON" - <<'PY'
import numpy as np
failures = []

def onsets(path, rate):
    x = np.fromfile(path, dtype='<f4').reshape(-1, 2)[:, 0]
    peak = np.max(np.abs(x))
    if peak == 0:
        return np.array([]), peak
    above = np.flatnonzero(np.abs(x) > 0.5 * peak)
    starts = [above[0]] if len(above) else []
    gap = int(0.05 * rate)
    for i in range(1, len(above)):
        if above[i] - above[i - 1] > gap:
            starts.append(above[i])
    return np.array(starts) * 1000.0 / rate, peak

for rate in (44100, 48000):
    for mode in ('node', 'phase'):
        for stretch in ('off', 'on'):
            name = f'{rate}_{mode}_{stretch}'
            pos = np.loadtxt(f'pos_{name}.txt')
            speed = pos[-1, 4]
            line = f'{name:18s} speed {speed:.9f}'
            if abs(speed - 120 / 126) > 1e-9:
                failures.append(line + ' (expected 120/126)')
            if stretch == 'off':
                a, _ = onsets(f'a_{name}.f32', rate)
                b, _ = onsets(f'b_{name}.f32', rate)
                if len(b) < 100:
                    failures.append(line + f' only {len(b)} onsets of B')
                    continue
                nearest = np.array([np.min(np.abs(a - t)) for t in b])
                worst = float(np.max(nearest))
                line += f'  {len(b)} onsets of B, worst {worst:.3f} ms from A (first at {b[0]:.1f} ms)'
                if worst > 1.0:
                    failures.append(line)
            else:
                audible = np.flatnonzero(pos[:, 3] > 0)
                if len(audible) < 100:
                    failures.append(line + ' B hardly played')
                    continue
                rows = pos[audible[1]:]
                phase_a = (rows[:, 1] - 250.0) / 500.0
                phase_b = (rows[:, 2] - 100.0) / (60000.0 / 126.0)
                d = phase_a - phase_b
                d = (d - np.round(d)) * 500.0
                worst = float(np.max(np.abs(d)))
                line += f'  {len(rows)} blocks, worst phase difference {worst:.3f} ms'
                if worst > 1.0:
                    failures.append(line)
            print(line)
if failures:
    print('FAILED:\n' + '\n'.join(failures))
    raise SystemExit(1)
PY
