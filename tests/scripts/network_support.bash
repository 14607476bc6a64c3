# Shared pieces of the network script tests (sourced): nginx on 127.0.0.1 at
# free ports with the test PKI, stopped by its pid when the script exits.
#
#   source "$QT_SOURCE_DIR/tests/scripts/network_support.bash"
#   net_require                       # exits 77 when nginx, openssl or python3 is missing
#   net_pki "$QT_TEST_TMP_DIR/pki"    # the test CA and server certificates
#   net_start_nginx "$QT_TEST_TMP_DIR/nginx" "$www" [extra server blocks]
#   ... http://127.0.0.1:$NET_PLAIN/x, https://localhost:$NET_TLS/x (good
#   certificate), https://localhost:$NET_WRONG/x (a certificate for other.example)
#
# The plain server also answers /chunked/NAME with the file NAME chunked, and
# /two/NAME through two redirects (302, then 301) to /NAME.

net_nginx_path() {
    local candidate
    candidate="$(command -v nginx || true)"
    [ -n "$candidate" ] && { echo "$candidate"; return; }
    for candidate in /usr/sbin/nginx /sbin/nginx; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
}

net_require() {
    [ -n "$(net_nginx_path)" ] || exit 77
    command -v openssl >/dev/null || exit 77
    [ -x "$PYTHON" ] || exit 77
}

# The test PKI of the C++ tests (tests/support/make_test_pki.sh) in DIR.
net_pki() {
    NET_PKI="$1"
    [ -s "$NET_PKI/good.pem" ] || bash "$QT_SOURCE_DIR/tests/support/make_test_pki.sh" "$NET_PKI" >/dev/null 2>&1
    [ -s "$NET_PKI/good.pem" ] || { echo "network_support: the test PKI could not be made" >&2; exit 1; }
}

# N ports on 127.0.0.1 that were free a moment ago.
net_free_ports() {
    "$PYTHON" - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# net_wait_port PORT [PID]: waits until 127.0.0.1:PORT accepts a connection.
# A server that starts slowly on a loaded machine is waited for; fails at once
# when process PID has ended, and only guards against a hang otherwise (900 s).
net_wait_port() {
    local deadline=$((SECONDS + 900))
    while [ "$SECONDS" -lt "$deadline" ]; do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then return 1; fi
        sleep 0.05
    done
    return 1
}

net_stop_nginx() {
    if [ -n "${NET_NGINX_PID:-}" ]; then
        kill "$NET_NGINX_PID" 2>/dev/null || true
        wait "$NET_NGINX_PID" 2>/dev/null || true
        NET_NGINX_PID=""
    fi
}

# net_start_nginx DIR WWW [EXTRA]: needs net_pki first.
net_start_nginx() {
    local dir="$1" www="$2" extra="${3:-}"
    mkdir -p "$dir/logs" "$dir/temp"
    read -r NET_PLAIN NET_TLS NET_WRONG <<<"$(net_free_ports 3)"
    local user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root;"
    local tls="ssl_certificate $NET_PKI/good.pem; ssl_certificate_key $NET_PKI/good.key; root $www;"
    cat >"$dir/nginx.conf" <<EOF
$user_line
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/temp;
  proxy_temp_path $dir/temp;
  fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp;
  scgi_temp_path $dir/temp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NET_PLAIN;
    root $www;
    location /chunked/ {
      alias $www/;
      sub_filter_types *;
      sub_filter 'qt-pattern-that-is-never-there' '';
    }
    location ~ ^/two/(.*)\$ { return 302 /one/\$1; }
    location ~ ^/one/(.*)\$ { return 301 /\$1; }
    $extra
  }
  server { listen 127.0.0.1:$NET_TLS ssl; server_name localhost; $tls }
  server {
    listen 127.0.0.1:$NET_WRONG ssl;
    ssl_certificate $NET_PKI/wronghost.pem; ssl_certificate_key $NET_PKI/wronghost.key;
    root $www;
  }
}
EOF
    "$(net_nginx_path)" -p "$dir" -c "$dir/nginx.conf" -e stderr 2>"$dir/logs/nginx.err" &
    NET_NGINX_PID=$!
    trap net_stop_nginx EXIT
    local port
    for port in $NET_PLAIN $NET_TLS $NET_WRONG; do
        net_wait_port "$port" "$NET_NGINX_PID" || { echo "network_support: nginx did not start: $(cat "$dir/logs/nginx.err")" >&2; exit 1; }
    done
}
