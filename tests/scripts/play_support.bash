# Shared by the play script tests (source it): the network tests' scripted
# HTTP peer (tests/kit/media/network/fault_server.py) on 127.0.0.1, stopped by
# its pid when the script exits.
#
#   play_serve NAME SCRIPT_JSON   starts a server with that script (its log in
#                                 logs-NAME/); sets port_NAME, and control_NAME
#                                 when the script asks for a control port
#   play_head SIZE TYPE           a response head announcing SIZE bytes of TYPE,
#                                 escaped for a JSON string
#   play_release PORT             lets every connection held on that control
#                                 port go on
#   play_wait_for CONDITION...    runs the command until it succeeds; false
#                                 after 600 s (a guard against hangs only)

play_server_pids=()

play_stop_servers() {
    local pid
    for pid in "${play_server_pids[@]+"${play_server_pids[@]}"}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    play_server_pids=()
}

play_wait_for() {
    local _
    for _ in $(seq 12000); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

play_serve() {
    local name="$1" port="" control=""
    printf '%s\n' "$2" >"$name.json"
    : >"$name.out"  # read below, perhaps before the server's process opens it
    "$PYTHON" -u "$QT_SOURCE_DIR/tests/kit/media/network/fault_server.py" "$name.json" "logs-$name" \
        >"$name.out" 2>&1 &
    play_server_pids+=($!)
    trap play_stop_servers EXIT
    _play_started() {
        port=$(sed -n 's/^port //p' "$name.out")
        control=$(sed -n 's/^control //p' "$name.out")
        [ -n "$port" ] && { [ -n "$control" ] || ! grep -q '"control"' "$name.json"; }
    }
    play_wait_for _play_started || { echo "the server $name did not start: $(cat "$name.out")" >&2; exit 1; }
    printf -v "port_$name" '%s' "$port"
    printf -v "control_$name" '%s' "$control"
}

play_head() {
    printf 'HTTP/1.1 200 OK\\r\\nContent-Type: %s\\r\\nContent-Length: %s\\r\\nConnection: close\\r\\n\\r\\n' "$2" "$1"
}

play_release() {
    "$PYTHON" -c "import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'release\n')
s.recv(64)" "$1"
}
