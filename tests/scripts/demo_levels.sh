#!/usr/bin/env bash
# The demo of scripts/run, with its own chain and settings: the output peaks
# below -1 dBFS (measured in float, so a peak above full scale shows as it is),
# and every effect that the demo enables can be heard: taking it out of the
# chain changes the output by more than -30 dB of the output's own energy. The
# demo's MP3 of its input, played through the player node, has the input's
# length and level (within 0.05 s and 0.5 dB).
set -euo pipefail
command -v sox >/dev/null || exit 77
source "$QT_SOURCE_DIR/scripts/demo.sh"
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"

demo_render "$QT_HOST" . >/dev/null
echo "chain: $demo_chain_text"
echo "output: $(demo_levels output.wav)"
played=0
if command -v lame >/dev/null; then
    demo_play "$QT_HOST" . 2>play.log || { cat play.log >&2; exit 1; }
    echo "played: $(demo_levels played.wav)"
    played=1
fi

# The demo again without each effect that its settings enable.
without=()
for type in "${demo_chain[@]}"; do
    printf '%s\n' "${demo_settings_used[@]+"${demo_settings_used[@]}"}" | grep -qx "$type.enabled=true" || continue
    chain=()
    for other in "${demo_chain[@]}"; do [ "$other" = "$type" ] || chain+=("$other"); done
    settings=()
    for setting in "${demo_settings_used[@]}"; do [ "${setting%%.*}" = "$type" ] || settings+=("$setting"); done
    set_args=()
    if [ "${#settings[@]}" -gt 0 ]; then set_args=(--set "${settings[@]}"); fi
    "$QT_HOST" render "$(IFS=,; echo "${chain[*]}")" input.wav "without_$type.wav" "${set_args[@]+"${set_args[@]}"}" \
        >/dev/null
    without+=("$type")
done

"$PYTHON" - "$QT_SOURCE_DIR/tests/scripts" "$played" "${without[@]+"${without[@]}"}" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from wav_float import read

_, _, out = read('output.wav')
out = out.astype(np.float64)
problems = []
peak = 20 * np.log10(np.max(np.abs(out)))
print(f'output peak {peak:.2f} dBFS, {np.sum(np.abs(out) >= 0.999)} samples at or above 0.999')
if not np.all(np.isfinite(out)) or peak >= -1.0:
    problems.append(f'the demo output peaks at {peak:.2f} dBFS, not below -1 dBFS')
energy = np.mean(out ** 2)
if sys.argv[2] == '1':
    _, _, inp = read('input.wav')
    _, _, played = read('played.wav')
    inp, played = inp.astype(np.float64), played.astype(np.float64)
    level = 10 * np.log10(np.mean(played ** 2) / np.mean(inp ** 2))
    print(f'played {len(played)} frames ({len(inp)} in the input), {level:+.2f} dB against the input')
    if abs(len(played) - len(inp)) > 0.05 * 48000 or abs(level) > 0.5:
        problems.append(f'the played MP3 has {len(played)} frames and {level:+.2f} dB against the input')
for effect in sys.argv[3:]:
    _, _, other = read(f'without_{effect}.wav')
    change = 10 * np.log10(max(np.mean((out - other) ** 2), 1e-300) / energy)
    print(f'{effect:18s} changes the output by {change:6.1f} dB')
    if change < -30.0:
        problems.append(f'{effect} is not heard: it changes the output by {change:.1f} dB')
if problems:
    print('\n'.join(problems))
    sys.exit(1)
PY
