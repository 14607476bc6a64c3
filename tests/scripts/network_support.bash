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

# A command that ends the script (set -e) says so, with its line, also inside
# these functions.
set -o errtrace
trap 'qt_status=$?; echo "${0##*/}: line $LINENO: \"$BASH_COMMAND\" failed (exit $qt_status)" >&2' ERR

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

# net_free_ports N: sets NET_PORTS to N ports on 127.0.0.1 for servers that
# cannot announce the port they bind (nginx, openssl s_server): free a moment
# ago, below the kernel's ephemeral range, so that no socket bound to port 0 and
# no outgoing connection takes one before the server binds it, and reserved
# for the rest of this shell by a lock on $QT_BUILD_DIR/test-tmp/ports/PORT
# (the C++ tests take the same locks), so that no other test picks it
# meanwhile. Call it in the script's own shell, not in $(...): the locks live
# as long as that shell.
net_free_ports() {
    local dir="$QT_BUILD_DIR/test-tmp/ports" low=32768 high=60999 port fd tries=0
    read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    NET_PORTS=""
    if [ $((low - 15000)) -lt 1000 ]; then
        NET_PORTS="$("$PYTHON" - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)"
        return
    fi
    mkdir -p "$dir"
    local count=0
    while [ "$count" -lt "$1" ] && [ "$tries" -lt 1000 ]; do
        tries=$((tries + 1))
        port=$((15000 + (RANDOM * 32768 + RANDOM) % (low - 15000)))
        exec {fd}<>"$dir/$port" || continue
        if flock -n "$fd" && "$PYTHON" -c '
import socket, sys
socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
            NET_PORTS+="${NET_PORTS:+ }$port"
            count=$((count + 1))
        else
            exec {fd}>&-
        fi
    done
    [ "$count" = "$1" ] || { echo "network_support: no free port found" >&2; return 1; }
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
    net_free_ports 3
    read -r NET_PLAIN NET_TLS NET_WRONG <<<"$NET_PORTS"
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
