"""Queries under clients that leave, against one running service.

usage: drive.py NAME PID PORT REQUESTS.json

REQUESTS holds "big" (the request each leaving client sends) and "normal" (the
request of the queries that stay), each {"method", "path", "body"} (body:
a text, sent as JSON when not empty; "path" may hold "{i}", numbered per
client). First one normal request warms the service and the process's
peak-memory mark is reset (/proc/PID/clear_refs); then LEAVERS clients
send the big request and reset at once (SO_LINGER 0, close right after
sending) while NORMAL normal queries run on WORKERS connections at a
time. Afterwards it waits until the process's CPU (utime + stime of
/proc/PID/stat) has stayed still for QUIET seconds, and prints one line:

  NAME peak_mib rss_before_mib busy_s threads_before threads_after p50_ms p99_ms ok/asked

peak_mib: VmHWM after the run; busy_s: from the last client's reset to
the start of the quiet stretch; threads: /proc/PID/status Threads before
the run and once quiet; p50/p99: latency of the normal queries (whole
answer read), over those answered 200.
Environment: LEAVERS (100), NORMAL (200), WORKERS (4), QUIET (2), CAP (600 s).
"""
import http.client
import json
import os
import socket
import struct
import sys
import threading
import time

name, pid, port, requests_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
asked = json.load(open(requests_path))
LEAVERS = int(os.environ.get("LEAVERS", "100"))
NORMAL = int(os.environ.get("NORMAL", "200"))
WORKERS = int(os.environ.get("WORKERS", "4"))
QUIET = float(os.environ.get("QUIET", "2"))
CAP = float(os.environ.get("CAP", "600"))
TICK = os.sysconf("SC_CLK_TCK")
HOST = "127.0.0.1:%d" % port


def status_field(field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def cpu_ticks():
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])  # utime, stime (fields 14 and 15)


def request(req, i):
    """One request on its own connection: (status, seconds)."""
    path = req["path"].replace("{i}", str(i))
    body = req.get("body", "").encode()
    headers = {"Content-Type": "application/json"} if body else {}
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=CAP)
    try:
        c.request(req["method"], path, body=body or None, headers=headers)
        r = c.getresponse()
        r.read()
        return r.status, time.monotonic() - t0
    except (OSError, http.client.HTTPException):
        return 0, time.monotonic() - t0
    finally:
        c.close()


def leave(req, i, start, ends):
    path = req["path"].replace("{i}", str(i))
    body = req.get("body", "").encode()
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (req["method"], path, HOST)
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    data = (head + "\r\n").encode() + body
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    start.wait()
    try:
        s.sendall(data)
    finally:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        ends.append(time.monotonic())


def wait_quiet(since):
    """Waits until the process's CPU time has not moved by more than a
    tick for QUIET s (at most CAP s after `since`); returns when the quiet
    stretch began."""
    quiet_since, last = time.monotonic(), cpu_ticks()
    while time.monotonic() - since < CAP:
        time.sleep(0.1)
        now, ticks = time.monotonic(), cpu_ticks()
        if ticks - last > 1:
            quiet_since, last = now, ticks
        elif now - quiet_since >= QUIET:
            break
    return quiet_since


status, _ = request(asked["normal"], 0)
if status != 200:
    sys.exit("%s: the warm-up query answered %d" % (name, status))
wait_quiet(time.monotonic())
rss_before = status_field("VmRSS:")
threads_before = status_field("Threads:")
with open("/proc/%d/clear_refs" % pid, "w") as f:
    f.write("5")  # the peak-memory mark starts from here

latencies, statuses = [], []
lock = threading.Lock()
next_query = [0]


def worker():
    while True:
        with lock:
            i = next_query[0]
            if i >= NORMAL:
                return
            next_query[0] += 1
        st, took = request(asked["normal"], i)
        with lock:
            statuses.append(st)
            if st == 200:
                latencies.append(took)


start = threading.Event()
ends = []
leavers = [threading.Thread(target=leave, args=(asked["big"], i, start, ends)) for i in range(LEAVERS)]
for t in leavers:
    t.start()
workers = [threading.Thread(target=worker) for _ in range(WORKERS)]
start.set()
for t in workers:
    t.start()
for t in leavers:
    t.join()
last_leaver = max(ends)
for t in workers:
    t.join()

quiet_since = wait_quiet(last_leaver)
busy = max(0.0, quiet_since - last_leaver)
latencies.sort()


def pct(p):
    return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else float("nan")


print("%-15s %8.1f %8.1f %8.1f %6d %6d %9.1f %9.1f %5d/%d" % (
    name, status_field("VmHWM:") / 1024, rss_before / 1024, busy, threads_before, status_field("Threads:"),
    pct(0.50), pct(0.99), statuses.count(200), NORMAL), flush=True)
