#!/usr/bin/env python3
"""A scripted HTTP peer for the network tests (python3 standard library only).

    fault_server.py SCRIPT.json LOGDIR

Listens on 127.0.0.1 at a port the system picks and prints "port N" as its first
line (and "control M" when the script asks for a control port). Connection k
(counted from 0) runs the k-th entry of the script's "connections" list; later
connections run the last entry again. An entry is a list of steps:

  {"request": false}          do not read a request first (the default reads the
                              request head, and its body when it has a
                              Content-Length, before the first step)
  {"send": TEXT}              send TEXT (code points 0-255 are the bytes; "{PORT}"
                              stands for the server's own port)
  {"send_file": PATH, "offset": O, "length": N}
                              send N bytes of a file from O (default: all)
  {"send_pattern": N}         send N bytes: byte i is (i * 7 + i // 251) & 255
                              (send_file and send_pattern take "step": S and
                              "interval_ms": MS: S bytes at a time, pausing
                              between pieces)
  {"pause_ms": MS}            sleep
  {"trickle": TEXT, "interval_ms": MS}
                              send TEXT one byte at a time, pausing between bytes
  {"hold": true}              wait until "release" arrives on the control port
  {"close": true}             close in order (the default at the end)
  {"reset": true}             close with a reset (SO_LINGER 0)
  {"stall": true}             send nothing more; wait until the client closes

Every connection appends "connection K" to LOGDIR/log.txt; the raw request
(head and body) goes to LOGDIR/request-K.bin, and a line "request K <request
line> <body bytes>" to log.txt. A connection whose client went away while it
was being served logs "aborted K". The control port takes lines "release" (every
held connection goes on).
"""

import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

SCRIPT = None
LOGDIR = None
COUNTER_LOCK = threading.Lock()
COUNTER = [0]
RELEASE = threading.Event()
PORT = [0]


def log_line(text):
    with COUNTER_LOCK:
        with open(os.path.join(LOGDIR, "log.txt"), "a") as log:
            log.write(text + "\n")


def pattern_bytes(count):
    return bytes(((i * 7 + i // 251) & 255) for i in range(count))


def read_request(conn, index):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        piece = conn.recv(65536)
        if not piece:
            break
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
    while len(body) < length:
        piece = conn.recv(min(1 << 20, length - len(body)))
        if not piece:
            break
        body += piece
    with open(os.path.join(LOGDIR, "request-%d.bin" % index), "wb") as out:
        out.write(head + b"\r\n\r\n" + body)
    first = head.split(b"\r\n", 1)[0].decode("latin-1")
    log_line("request %d %s %d" % (index, first, len(body)))
    return head


def send_data(conn, data, step):
    piece = step.get("step")
    if not piece:
        conn.sendall(data)
        return
    for start in range(0, len(data), piece):
        if start:
            time.sleep(step.get("interval_ms", 20) / 1000.0)
        conn.sendall(data[start:start + piece])


def run_steps(conn, index, steps):
    if not (steps and steps[0].get("request") is False):
        read_request(conn, index)
    for step in steps:
        if "send" in step:
            text = step["send"].replace("{PORT}", str(PORT[0]))
            conn.sendall(text.encode("latin-1"))
        elif "send_file" in step:
            with open(step["send_file"], "rb") as source:
                source.seek(step.get("offset", 0))
                length = step.get("length")
                data = source.read() if length is None else source.read(length)
            send_data(conn, data, step)
        elif "send_pattern" in step:
            send_data(conn, pattern_bytes(step["send_pattern"]), step)
        elif "pause_ms" in step:
            time.sleep(step["pause_ms"] / 1000.0)
        elif "trickle" in step:
            for ch in step["trickle"].encode("latin-1"):
                conn.sendall(bytes([ch]))
                time.sleep(step.get("interval_ms", 500) / 1000.0)
        elif step.get("hold"):
            RELEASE.wait()
        elif step.get("reset"):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        elif step.get("stall"):
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            conn.close()
            return
        elif step.get("close"):
            break
    try:
        conn.shutdown(socket.SHUT_WR)
        # Let the client read to the end before the socket goes away.
        conn.settimeout(5)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        with COUNTER_LOCK:
            index = COUNTER[0]
            COUNTER[0] += 1
        log_line("connection %d" % index)
        entries = SCRIPT["connections"]
        steps = entries[min(index, len(entries) - 1)]
        try:
            run_steps(self.request, index, steps)
        except OSError:
            log_line("aborted %d" % index)


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            if line.strip() == b"release":
                RELEASE.set()
                self.wfile.write(b"released\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    global SCRIPT, LOGDIR
    with open(sys.argv[1]) as source:
        SCRIPT = json.load(source)
    LOGDIR = sys.argv[2]
    os.makedirs(LOGDIR, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    PORT[0] = server.server_address[1]
    print("port %d" % PORT[0], flush=True)
    if SCRIPT.get("control"):
        control = Server(("127.0.0.1", 0), ControlHandler)
        print("control %d" % control.server_address[1], flush=True)
        threading.Thread(target=control.serve_forever, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
