#!/usr/bin/env bash
# `quarrytone analyze --json` on the I-IV-V-I (major) and i-iv-V-i (harmonic
# minor) progressions of all 24 keys (2 s a chord, the root doubled an octave
# down, every tone within 110..1661 Hz): each gives its key index.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/analysis_support.bash"
analysis_prepare

failed=0
for key in $(seq 0 23); do
    analysis_fixture file "chords:key=$key,seconds=16"
    found="$("$QT_HOST" analyze "$file" --json | "$PYTHON" -c 'import json, sys; k = json.load(sys.stdin)["key"]; print(-1 if k is None else k["index"], "" if k is None else k["musical"])')"
    read -r index name <<<"$found"
    if [ "$index" = "$key" ]; then
        echo "key $key: $name"
    else
        echo "key $key: found $index ${name:-}  MISSED"
        failed=1
    fi
done
exit "$failed"
