#!/usr/bin/env bash
# URLs that cannot play end quarrytone play as a missing local file does: exit
# 1, one line "URL: CODE TEXT (CAUSE)", no OUT, nothing left in the temporary
# folder (a guard ends a run that hangs). A server whose certificate names
# another host gives 3 ("Network socket error. No internet?") with the
# certificate's reason, as does https to an IP address (the TLS layer matches
# host names only); a port where nothing listens gives 3 naming it; a missing
# file gives 404 ("Not found."), a redirect loop 5.
set -euo pipefail
source "$QT_SOURCE_DIR/tests/scripts/network_support.bash"
net_require
command -v sox >/dev/null || exit 77
mkdir -p "$QT_TEST_TMP_DIR"
cd "$QT_TEST_TMP_DIR"
rm -rf tmp www && mkdir -p tmp www
export TMPDIR="$QT_TEST_TMP_DIR/tmp"
sox -D -n -r 48000 -c 2 -b 16 www/x.wav synth 2 sine 440
net_pki "$QT_TEST_TMP_DIR/pki"
net_start_nginx "$QT_TEST_TMP_DIR/nginx" "$QT_TEST_TMP_DIR/www" \
    'location = /loopA { return 302 /loopB; } location = /loopB { return 302 /loopA; }'
export SSL_CERT_FILE="$NET_PKI/ca.pem"
net_free_ports 1
read -r closed <<<"$NET_PORTS"

fail() { echo "play_network_errors: $*" >&2; exit 1; }

# run URL EXPECTED_TEXT: exit 1, one line, no OUT, no temporaries.
run() {
    local url="$1" want="$2" status=0 start
    start=$(date +%s%N)
    timeout 600 "$QT_HOST" play "$url" out.wav --pace 8 >out.log 2>err.log || status=$?
    local ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$status" -eq 1 ] || fail "$url: exit $status, not 1: $(cat err.log)"
    [ ! -s out.log ] || fail "$url: printed on stdout: $(cat out.log)"
    [ "$(wc -l <err.log)" -eq 1 ] || fail "$url: expected one line on stderr, got: $(cat err.log)"
    [ "$(cat err.log)" = "quarrytone: $url: $want" ] || fail "$url: unexpected message: $(cat err.log)"
    [ ! -e out.wav ] || fail "$url: OUT was written"
    [ -z "$(ls -A tmp)" ] || fail "$url: temporary folder left: $(ls -AR tmp)"
    echo "ok      $url -> $want ($ms ms)"
}

run "https://localhost:$NET_WRONG/x.wav" "3 Network socket error. No internet? (certificate: host name mismatch)"
run "https://127.0.0.1:$NET_TLS/x.wav" "3 Network socket error. No internet? (certificate: host name mismatch)"
run "http://127.0.0.1:$closed/x.wav" "3 Network socket error. No internet? (cannot connect to 127.0.0.1:$closed)"
run "http://127.0.0.1:$NET_PLAIN/missing.wav" "404 Not found."
run "https://localhost:$NET_TLS/missing.wav" "404 Not found."
run "http://127.0.0.1:$NET_PLAIN/loopA" "5 Too many redirections."
# Without the test CA the system roots do not trust it.
SSL_CERT_FILE="" run "https://localhost:$NET_TLS/x.wav" "3 Network socket error. No internet? (certificate: unknown CA)"

# The good ones still play.
timeout 600 "$QT_HOST" play "https://localhost:$NET_TLS/x.wav" ok.wav --pace 0 2>ok.log || fail "https play: $(cat ok.log)"
[ -s ok.wav ] || fail "https play wrote nothing"
[ -z "$(ls -A tmp)" ] || fail "the temporary folder stayed after a play: $(ls -AR tmp)"
echo "play_network_errors: ok"
