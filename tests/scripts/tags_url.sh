#!/usr/bin/env bash
# quarrytone tags of http://127.0.0.1:PORT/x and https://localhost:PORT/x
# (nginx, SSL_CERT_FILE set to the test CA) prints the lines of tags of the
# same file on disk, but for the "file:" line: MP3 with ID3v2 and ID3v1 tags,
# M4A with its metadata and cover, a four-stem file, WAV and AIFF; one MP3 also
# chunked and behind two redirects. URLs that fail end with their code and text
# and exit 1: a 404, a certificate for another host, a file that is no audio.
set -euo pipefail
source "$QT_SOURCE_DIR/tests/scripts/network_support.bash"
net_require
command -v sox >/dev/null && command -v lame >/dev/null && command -v ffmpeg >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf tmp out www && mkdir -p tmp out www
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
fixtures="$QT_TEST_TMP_DIR/fixtures"
names="tagged_v24.mp3 lame_v1.mp3 trail_id3v2_plain_3.mp3 itunes.m4a stems.m4a sox_s16_stereo_3s.wav
sox_s16_stereo_3s.aiff trail_cover.png"
# shellcheck disable=SC2086
"$PYTHON" "$QT_SOURCE_DIR/tests/scripts/media_fixtures.py" make "$fixtures" $names || exit $?
for name in $names; do cp "$fixtures/$name" www/; done

net_pki "$QT_TEST_TMP_DIR/pki"
net_start_nginx "$QT_TEST_TMP_DIR/nginx" "$QT_TEST_TMP_DIR/www"
export SSL_CERT_FILE="$NET_PKI/ca.pem"
plain="http://127.0.0.1:$NET_PLAIN"
tls="https://localhost:$NET_TLS"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# tags of SOURCE without its "file:" line, into FILE.
tags() {
    local status=0
    timeout 120 "$QT_HOST" tags "$1" >"$2.all" 2>"$2.err" || status=$?
    [ "$status" -eq 0 ] || { fail "tags $1: exit $status: $(cat "$2.err")"; return 1; }
    grep -v '^file: ' "$2.all" >"$2"
}

for name in $names; do
    [ "$name" = trail_cover.png ] && continue
    tags "$fixtures/$name" "out/$name.local" || continue
    for url in "$plain/$name" "$tls/$name"; do
        tags "$url" out/net || continue
        if cmp -s "out/$name.local" out/net; then
            echo "ok      $url: $(tr '\n' '|' <out/net | cut -c1-100)"
        else
            fail "$url: $(diff "out/$name.local" out/net | tr '\n' '|')"
        fi
    done
done
for url in "$plain/chunked/tagged_v24.mp3" "$plain/two/tagged_v24.mp3"; do
    tags "$url" out/net || continue
    cmp -s out/tagged_v24.mp3.local out/net && echo "ok      $url" || fail "$url: $(diff out/tagged_v24.mp3.local out/net | tr '\n' '|')"
done

# Failures: one line that starts with the code and text, exit 1, nothing left
# behind.
expect() {  # URL, the text expected on standard error
    local status=0
    timeout 120 "$QT_HOST" tags "$1" >out/stdout 2>out/stderr || status=$?
    [ "$status" = 1 ] || { fail "tags $1 exited $status: $(cat out/stderr)"; return; }
    [ "$(wc -l <out/stderr)" = 1 ] || fail "tags $1: more than one line: $(cat out/stderr)"
    [[ "$(cat out/stderr)" == "quarrytone: $1: $2"* ]] || fail "tags $1 said '$(cat out/stderr)', expected '$2'"
}
expect "$plain/missing.mp3" "404 Not found."
expect "https://localhost:$NET_WRONG/tagged_v24.mp3" "3 Network socket error. No internet?"
expect "$plain/trail_cover.png" "1005 Unknown file format."
leftover=$(find tmp -type f | head -1)
[ -z "$leftover" ] || fail "left behind: $leftover"

[ "$failures" = 0 ] && echo "tags_url: ok"
exit "$failures"
