#!/usr/bin/env python3
"""An HLS peer for the HLS tests, on the network tests' fault server (python3
standard library only).

    hls_server.py CONFIG.json LOGDIR

Listens on 127.0.0.1 at a port the system picks and prints "port N" as its first
line. Serves the files under CONFIG's "root" (GET, with Range answered by 206
and Content-Range), a sliding live window, per-path faults, a control path and
a request log. The fault server (tests/kit/media/network/fault_server.py) reads
every request, keeps its raw copy in LOGDIR and sends the answers; this file
only decides what to send.

CONFIG:
  "root": folder served at "/"
  "live": {                      a live playlist at "path" (default /live.m3u8)
      "dir": folder of the segment files (served at /live/NAME),
      "playlist": a playlist in "dir" whose segments (in order) are the stream,
      "window": segments listed at a time (5),
      "first": sequence number of the first listed segment (0),
      "advance_ms": 0 to move the window only through /_ctl, else one segment
                    every advance_ms milliseconds,
      "follow": true to move the window by one segment at a playlist request
                when its newest segment has been asked for (a stream never
                ahead of its client, whatever the machine's speed),
      "grow": true  the window's first segment stays: it grows where it would
                move (nothing leaves the playlist, so no segment is missed
                however late its client plays it),
      "end_after": K  the playlist gets EXT-X-ENDLIST once segment K is its
                newest (and the window moves no more),
      "end_late": true  ... only at the first request after the one that
                listed segment K (the end comes alone, after its last segment),
      "follow_by": N  with "follow", the window moves by N segments at a time
                (1), so one reload may bring several with the end,
      "type": "EVENT" or "VOD"  an EXT-X-PLAYLIST-TYPE line (none by default),
      "duration": listed EXTINF of every segment (default: the playlist's own),
      "target": the EXT-X-TARGETDURATION (default: the largest EXTINF, rounded up)
  }
  "faults": {PATH: FAULT}        FAULT is an object:
      "status": N                answer with status N and a short body
      "stall_after": N           send the head and N body bytes, then nothing
      "drop_after": N            send the head (whole Content-Length) and N bytes, then close
      "html": true               200 with an HTML page
      "fmp4": true               200 with the start of a fragmented MP4 file
      "body_hex": HEX            200 with these bytes (a wrong key, say)
      "ignore_range": true       200 with the whole file, whatever Range asks
      "redirect": LOCATION       302 to LOCATION
      "redirect_to_host": PATH   302 to "http://" + the request's Host field + PATH
                                 (as web frameworks build absolute URLs); a
                                 request without Host gets 400
      "delay_ms": N              wait before answering (then serve normally)
      "hold": true               wait until /_ctl?op=release&path=PATH (then serve
                                 normally)
      "times": K                 the fault holds for the first K requests of the path
                                 only (default: every request)

Control, GET /_ctl?op=OP:
  step[&n=K]      move the live window by K segments (1)
  end             the live playlist gets EXT-X-ENDLIST
  hold / go       freeze the clock-driven window / let it run again
  fault&path=P&json=FAULT    set a fault (json percent-encoded); heal&path=P drops it
  release&path=P  answer the requests of P that a "hold" fault keeps waiting, and
                  drop the fault
GET /_log: a JSON list of {"path", "range", "host", "ms", "status"} for every
request but the control ones, in order of their answers ("host": its Host field
or null; "ms": when the answer began).
GET /_held: a JSON object {PATH: requests a "hold" fault keeps waiting now}.
"""

import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "network"))
import fault_server  # noqa: E402

CONFIG = {}
STATE_LOCK = threading.Lock()
LOG = []
FAULT_COUNTS = {}
HOLDS = {}  # path: the event that releases its held requests
REQUESTED = set()  # the live segment paths asked for
HELD = {}   # path: requests waiting for it now
LIVE = {"offset": 0, "ended": False, "held": False, "base_ms": 0.0, "held_steps": 0, "last_listed": False}
START = time.monotonic()


def now_ms():
    return (time.monotonic() - START) * 1000.0


def head_text(status, reason, fields):
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % kv for kv in fields] + ["Connection: close", "", ""]
    return "\r\n".join(lines)


def latin1(data):
    return data.decode("latin-1")


def simple(status, reason, body=b"", content_type="text/plain", extra=()):
    fields = [("Content-Type", content_type), ("Content-Length", str(len(body)))] + list(extra)
    return [{"send": head_text(status, reason, fields) + latin1(body)}]


def live_segments():
    live = CONFIG["live"]
    names, durations = [], []
    expect = None
    with open(os.path.join(live["dir"], live["playlist"])) as f:
        for line in f.read().splitlines():
            if line.startswith("#EXTINF:"):
                expect = float(line[8:].split(",")[0])
            elif line and not line.startswith("#") and expect is not None:
                names.append(line)
                durations.append(expect)
                expect = None
    return names, durations


def live_window():
    """(first index, count, ended) of the window now."""
    live = CONFIG["live"]
    names, _ = live_segments()
    window = live.get("window", 5)
    with STATE_LOCK:
        steps = LIVE["offset"]
        advance = live.get("advance_ms", 0)
        if advance > 0 and not LIVE["held"]:
            steps += int((now_ms() - LIVE["base_ms"]) / advance)
        elif advance > 0:
            steps += LIVE["held_steps"]
        ended = LIVE["ended"]
    if live.get("grow"):
        first = max(0, min(live.get("first", 0), len(names) - window))
        window = min(window + steps, len(names) - first)
    else:
        first = live.get("first", 0) + steps
        first = max(0, min(first, len(names) - window))
    if "end_after" in live and first + window - 1 >= live["end_after"]:
        with STATE_LOCK:
            ended = ended or not live.get("end_late") or LIVE["last_listed"]
    return first, window, ended


def follow_live():
    """With "follow": the window moves (grows) by one when its newest segment was asked for."""
    live = CONFIG["live"]
    if not live.get("follow"):
        return
    names, _ = live_segments()
    first, window, ended = live_window()
    newest = first + window - 1
    with STATE_LOCK:
        if not ended and newest + 1 < len(names) and "/live/" + names[newest] in REQUESTED:
            LIVE["offset"] += live.get("follow_by", 1)


def live_playlist():
    live = CONFIG["live"]
    names, durations = live_segments()
    first, window, ended = live_window()
    listed = [live.get("duration", durations[i]) for i in range(first, first + window)]
    target = live.get("target", max(1, int(max(listed) + 0.5)))
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:%d" % target,
             "#EXT-X-MEDIA-SEQUENCE:%d" % first]
    if "type" in live:
        lines.append("#EXT-X-PLAYLIST-TYPE:%s" % live["type"])
    for i in range(first, first + window):
        lines += ["#EXTINF:%.6f," % live.get("duration", durations[i]), "live/" + names[i]]
    if ended:
        lines.append("#EXT-X-ENDLIST")
    elif "end_after" in live and first + window - 1 >= live["end_after"]:
        with STATE_LOCK:
            LIVE["last_listed"] = True  # "end_late": the next request ends it
    return ("\n".join(lines) + "\n").encode()


def control(query):
    op = query.get("op", [""])[0]
    with STATE_LOCK:
        if op == "step":
            LIVE["offset"] += int(query.get("n", ["1"])[0])
        elif op == "end":
            LIVE["ended"] = True
        elif op == "hold":
            advance = CONFIG.get("live", {}).get("advance_ms", 0)
            if advance > 0 and not LIVE["held"]:
                LIVE["held_steps"] = int((now_ms() - LIVE["base_ms"]) / advance)
            LIVE["held"] = True
        elif op == "go":
            advance = CONFIG.get("live", {}).get("advance_ms", 0)
            if LIVE["held"] and advance > 0:
                LIVE["base_ms"] = now_ms() - LIVE["held_steps"] * advance
            LIVE["held"] = False
        elif op == "fault":
            path = query["path"][0]
            CONFIG.setdefault("faults", {})[path] = json.loads(query["json"][0])
            FAULT_COUNTS[path] = 0
        elif op == "heal":
            CONFIG.setdefault("faults", {}).pop(query["path"][0], None)
        elif op == "release":
            path = query["path"][0]
            CONFIG.setdefault("faults", {}).pop(path, None)
            HOLDS.setdefault(path, threading.Event()).set()
        else:
            return simple(400, "Bad Request", b"unknown op")
    return simple(200, "OK", b"ok")


def parse_range(value, size):
    """(first, last) of "bytes=A-B" within a resource of `size` bytes, or None."""
    if not value or not value.startswith("bytes="):
        return None
    first, _, last = value[6:].partition("-")
    try:
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return None
    if a > b or a >= size:
        return None
    return a, min(b, size - 1)


def file_answer(path, range_value, ignore_range=False):
    size = os.path.getsize(path)
    wanted = None if ignore_range else parse_range(range_value, size)
    if range_value and not ignore_range and wanted is None:
        return simple(416, "Range Not Satisfiable"), 416
    if wanted is None:
        head = head_text(200, "OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(size))])
        return [{"send": head}, {"send_file": path}], 200
    a, b = wanted
    head = head_text(206, "Partial Content", [("Content-Type", "application/octet-stream"),
                                              ("Content-Length", str(b - a + 1)),
                                              ("Content-Range", "bytes %d-%d/%d" % (a, b, size))])
    return [{"send": head}, {"send_file": path, "offset": a, "length": b - a + 1}], 206


def resolve(path):
    """The file of a request path, or None."""
    if "live" in CONFIG and path.startswith("/live/"):
        base = CONFIG["live"]["dir"]
        rest = path[len("/live/"):]
    else:
        base = CONFIG.get("root", ".")
        rest = path.lstrip("/")
    full = os.path.realpath(os.path.join(base, rest))
    if not full.startswith(os.path.realpath(base) + os.sep) or not os.path.isfile(full):
        return None
    return full


def fault_answer(fault, path, full, range_value, host=None):
    """The steps and status of a fault, or None to serve normally."""
    if "delay_ms" in fault:
        time.sleep(fault["delay_ms"] / 1000.0)
        return None
    if fault.get("hold"):
        with STATE_LOCK:
            release = HOLDS.setdefault(path, threading.Event())
            HELD[path] = HELD.get(path, 0) + 1
        release.wait()
        with STATE_LOCK:
            HELD[path] -= 1
        return None
    if "status" in fault:
        return simple(fault["status"], "Fault", b"fault"), fault["status"]
    if fault.get("html"):
        return simple(200, "OK", b"<!DOCTYPE html><html><body>Not a stream</body></html>\n", "text/html"), 200
    if fault.get("fmp4"):
        body = bytes.fromhex("00000018667479706973663500000200697366356d703431") + b"\x00" * 4000
        return simple(200, "OK", body, "video/mp4"), 200
    if "body_hex" in fault:
        return simple(200, "OK", bytes.fromhex(fault["body_hex"]), "application/octet-stream"), 200
    if "redirect" in fault:
        return simple(302, "Found", b"", extra=[("Location", fault["redirect"])]), 302
    if "redirect_to_host" in fault:
        if not host:
            return simple(400, "Bad Request", b"no Host"), 400
        return simple(302, "Found", b"", extra=[("Location", "http://" + host + fault["redirect_to_host"])]), 302
    if full is None:
        return None
    if fault.get("ignore_range"):
        return file_answer(full, range_value, True)
    size = os.path.getsize(full)
    head = head_text(200, "OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(size))])
    if "stall_after" in fault:
        return [{"send": head}, {"send_file": full, "length": fault["stall_after"]}, {"stall": True}], 200
    if "drop_after" in fault:
        return [{"send": head}, {"send_file": full, "length": fault["drop_after"]}, {"reset": True}], 200
    return None


def answer(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    url = urllib.parse.urlsplit(target)
    path = urllib.parse.unquote(url.path)
    range_value = None
    host = None
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == "range":
            range_value = value.strip()
        elif key.strip().lower() == "host":
            host = value.strip()
    if path == "/_ctl":
        return control(urllib.parse.parse_qs(url.query)), None
    if path == "/_log":
        with STATE_LOCK:
            body = json.dumps(LOG).encode()
        return simple(200, "OK", body, "application/json"), None
    if path == "/_held":
        with STATE_LOCK:
            body = json.dumps(HELD).encode()
        return simple(200, "OK", body, "application/json"), None

    full = resolve(path)
    steps = None
    status = 404
    if "live" in CONFIG and path.startswith("/live/"):
        with STATE_LOCK:
            REQUESTED.add(path)
    with STATE_LOCK:
        fault = CONFIG.get("faults", {}).get(path)
        if fault is not None:
            FAULT_COUNTS[path] = FAULT_COUNTS.get(path, 0) + 1
            if "times" in fault and FAULT_COUNTS[path] > fault["times"]:
                fault = None
    if fault is not None:
        found = fault_answer(fault, path, full, range_value, host)
        if found is not None:
            steps, status = found
    if steps is None:
        if "live" in CONFIG and path == CONFIG["live"].get("path", "/live.m3u8"):
            follow_live()
            steps, status = simple(200, "OK", live_playlist(), "application/vnd.apple.mpegurl"), 200
        elif full is not None:
            steps, status = file_answer(full, range_value)
        else:
            steps, status = simple(404, "Not Found", b"not found"), 404
    with STATE_LOCK:
        LOG.append({"path": path, "range": range_value, "host": host, "ms": round(now_ms(), 1), "status": status})
    return steps, status


class Handler(fault_server.socketserver.BaseRequestHandler):
    def handle(self):
        with fault_server.COUNTER_LOCK:
            index = fault_server.COUNTER[0]
            fault_server.COUNTER[0] += 1
        try:
            head = fault_server.read_request(self.request, index)
            if not head:
                self.request.close()
                return
            steps, _ = answer(head)
            fault_server.run_steps(self.request, index, [{"request": False}] + steps)
        except OSError:
            pass


def main():
    global CONFIG
    with open(sys.argv[1]) as source:
        CONFIG = json.load(source)
    fault_server.LOGDIR = sys.argv[2]
    os.makedirs(fault_server.LOGDIR, exist_ok=True)
    LIVE["base_ms"] = now_ms()
    server = fault_server.Server(("127.0.0.1", 0), Handler)
    fault_server.PORT[0] = server.server_address[1]
    print("port %d" % fault_server.PORT[0], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
