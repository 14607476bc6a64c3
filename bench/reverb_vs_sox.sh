#!/usr/bin/env bash
# The Reverb node rendered by our host against sox's reverb on the same file.
#
#   bench/reverb_vs_sox.sh [build-dir] [seconds]
#
# Makes a 48 kHz stereo 32-bit float WAV of pink noise with gaps (tremolo), by
# default 600 s long, at run time. Then, best of 3 each, times the whole process:
#   ours: quarrytone render Reverb in.wav out.wav --set Reverb.enabled=true --block 1024
#   sox:  sox in.wav out_sox.wav reverb 50 50 100 100 0 0
#         (50% damping, full room, full stereo depth, no pre-delay)
# Prints wall and user+sys seconds of both and the ratio ours / sox (target <= 1),
# and checks that both outputs have the input's length and only finite samples.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-600}"
host="$build/bin/quarrytone"
[ -x "$host" ] || { echo "missing $host (build the quarrytone_host target)" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is not installed" >&2; exit 1; }

if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((seconds * 1200)) ]; then
    work="$(mktemp -d -p /dev/shm)"
else
    work="$(mktemp -d)"
fi
trap 'rm -rf "$work"' EXIT

in="$work/in.wav"
sox -n -r 48000 -c 2 -b 32 -e floating-point "$in" synth "$seconds" pinknoise tremolo 0.3 90 gain -6
echo "input: $seconds s, 48 kHz stereo float ($(du -h "$in" | cut -f1))"

# Runs a command three times; prints "<best wall> <user+sys of that run>".
best_of_3() {
    local best_wall="" best_cpu=""
    for _ in 1 2 3; do
        local t
        /usr/bin/time -o "$work/time.txt" -f "%e %U %S" "$@" >/dev/null 2>&1 || true
        t=$(tail -1 "$work/time.txt")
        local wall user sys
        read -r wall user sys <<<"$t"
        local cpu
        cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
            best_wall=$wall best_cpu=$cpu
        fi
    done
    echo "$best_wall $best_cpu"
}

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if ! "$host" render Reverb "$in" "$work/out.wav" --set Reverb.enabled=true --block 1024 >"$work/render.log" 2>&1; then
    echo "quarrytone render Reverb failed:" >&2
    cat "$work/render.log" >&2
    exit 1
fi
read -r our_wall our_cpu < <(best_of_3 "$host" render Reverb "$in" "$work/out.wav" --set Reverb.enabled=true --block 1024)
read -r sox_wall sox_cpu < <(best_of_3 sox "$in" "$work/out_sox.wav" reverb 50 50 100 100 0 0)

printf "%-10s %10s %12s\n" "" "wall s" "user+sys s"
printf "%-10s %10s %12s\n" "quarrytone" "$our_wall" "$our_cpu"
printf "%-10s %10s %12s\n" "sox" "$sox_wall" "$sox_cpu"
awk -v a="$our_wall" -v b="$sox_wall" -v c="$our_cpu" -v d="$sox_cpu" \
    'BEGIN { printf "ratio ours/sox: wall %.3f, user+sys %.3f (target <= 1.0)\n", a / b, (d > 0 ? c / d : 0) }'

# Length and finiteness of both outputs.
/usr/bin/python3 - "$in" "$work/out.wav" "$work/out_sox.wav" <<'PY'
import sys, wave, struct
import numpy as np

def read(path):
    with open(path, "rb") as f:
        data = f.read()
    # Walk the RIFF chunks for fmt and data (32-bit float or 16/24/32-bit PCM).
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, ch, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, ch, rate, bits)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    tag, ch, rate, bits = fmt
    if tag == 3:
        x = np.frombuffer(samples, dtype="<f4" if bits == 32 else "<f8")
    elif bits == 16:
        x = np.frombuffer(samples, dtype="<i2").astype(np.float32)
    elif bits == 32:
        x = np.frombuffer(samples, dtype="<i4").astype(np.float32)
    else:
        b = np.frombuffer(samples, dtype=np.uint8).reshape(-1, 3)
        x = (b[:, 0].astype(np.int32) | (b[:, 1].astype(np.int32) << 8) | (b[:, 2].astype(np.int32) << 16))
        x = np.where(x >= 1 << 23, x - (1 << 24), x).astype(np.float32)
    return x.size // ch, rate, x

frames, rate, _ = read(sys.argv[1])
ok = True
for name, path in (("quarrytone", sys.argv[2]), ("sox", sys.argv[3])):
    n, r, x = read(path)
    finite = bool(np.isfinite(x).all())
    print(f"{name}: {n} frames at {r} Hz, finite: {finite}")
    ok = ok and n == frames and r == rate and finite
print("outputs check:", "ok" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
