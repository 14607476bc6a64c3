#!/usr/bin/env bash
# quarrytone decode of "hls://" streams whose segment requests fail, served on
# 127.0.0.1 by the HLS tests' python server:
# - a segment that answers 404 twice and then 200: the stream plays completely
#   (the reference check against ffmpeg's decode of the same playlist), and the
#   segment was asked for three times;
# - a segment that always answers 404, in a playlist whose target duration is
#   1 s: exit 1 with the host's failure line and no OUT, after at least three
#   requests (the stream gives up once the segment has failed for three target
#   durations).
# Either way the server's log shows the retries paced: each at least 100, 200,
# 400, 800, then 1000 ms after the request before it, never more than ten
# requests of one URI within a second. Nothing is left in the temporary folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/hls_support.bash"
hls_prepare hls_aac44

mkdir -p root/twice root/always
cp "$fixtures"/hls_aac44/*.ts "$fixtures/hls_aac44/index.m3u8" root/twice/
cp "$fixtures"/hls_aac44/*.ts root/always/
sed 's/^#EXT-X-TARGETDURATION:.*/#EXT-X-TARGETDURATION:1/' "$fixtures/hls_aac44/index.m3u8" > root/always/index.m3u8
grep -q '^#EXT-X-TARGETDURATION:1$' root/always/index.m3u8 || { echo "FAIL: no target duration to set"; exit 1; }
hls_serve "{\"root\": \"$PWD/root\", \"faults\": {\"/twice/a_001.ts\": {\"status\": 404, \"times\": 2},
  \"/always/a_001.ts\": {\"status\": 404}}}"
failures=0

twice=0
timeout 600 "$QT_HOST" decode "hls://$base/twice/index.m3u8" twice.wav 2> decode.txt || twice=$?
cat decode.txt
[ "$twice" = 0 ] || { echo "FAIL twice: exit $twice"; failures=$((failures + 1)); }

status=0
timeout 600 "$QT_HOST" decode "hls://$base/always/index.m3u8" always.wav 2> always.txt || status=$?
cat always.txt
if [ "$status" != 1 ] || ! grep -q '^quarrytone: .*hls://' always.txt || [ -e always.wav ]; then
    echo "FAIL always: exit $status"
    failures=$((failures + 1))
fi

# The host's requests only (the reference check's ffmpeg comes after).
hls_get /_log > log.json
if [ "$twice" = 0 ]; then
    hls_check twice.wav "$base/twice/index.m3u8" || { echo "FAIL twice: not the whole stream"; failures=$((failures + 1)); }
fi
"$PYTHON" - log.json <<'PY' || failures=$((failures + 1))
import json, sys

log = json.load(open(sys.argv[1]))
twice = [e for e in log if e["path"] == "/twice/a_001.ts"]
always = [e for e in log if e["path"] == "/always/a_001.ts"]
if [e["status"] for e in twice] != [404, 404, 200]:
    sys.exit(f"FAIL twice: answers {[e['status'] for e in twice]}, not 404, 404, 200")
if len(always) < 3 or any(e["status"] != 404 for e in always):
    sys.exit(f"FAIL always: {len(always)} requests")
PY
for path in /twice/a_001.ts /always/a_001.ts; do
    hls_retries_paced log.json "$path" || failures=$((failures + 1))
done
hls_tmp_is_empty || failures=$((failures + 1))
[ "$failures" = 0 ]
