#!/usr/bin/env bash
# `quarrytone render AutomaticVocalPitchCorrection` pulls a sung /a/ onto the
# nearest semitone (the node's defaults: chromatic, A = 440 Hz, instant
# correction). For each input the output's f0 after the first second is measured
# three ways: autocorrelation and harmonic FFT peaks in numpy (within 2 cents of
# the note), and aubio's yinfft pitch track (median within 5 cents). Disabled, the
# node passes the input through sample for sample.
set -euo pipefail
command -v aubiopitch >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
helper="$QT_SOURCE_DIR/tests/scripts/voice_render_pitch.py"

status=0
# cents off A3 -> expected note (Hz): +30, +45 and -45 go to A3, +70 to A#3.
for row in "30 220.0" "45 220.0" "-45 220.0" "70 233.08188075904496"; do
    set -- $row
    offset=$1
    note=$2
    hz=$("$PYTHON" -c "print(220.0 * 2 ** ($offset / 1200.0))")
    in="in_${offset}.wav"
    out="out_${offset}.wav"
    "$PYTHON" "$helper" make "$hz" "$in"
    "$PYTHON" "$helper" f0 "$in" "$hz"  # the measurement finds the input's own f0
    "$QT_HOST" render AutomaticVocalPitchCorrection "$in" "$out"
    aubiopitch -i "$out" -p yinfft -u midi -B 4096 -H 512 > "aubio_${offset}.txt"
    echo "input ${offset} cents ($hz Hz) -> $note Hz"
    "$PYTHON" "$helper" check "$out" "$note" "aubio_${offset}.txt" || status=1
done

"$QT_HOST" render AutomaticVocalPitchCorrection in_45.wav bypass.wav --set enabled=false
"$PYTHON" "$helper" same in_45.wav bypass.wav || status=1
exit $status
