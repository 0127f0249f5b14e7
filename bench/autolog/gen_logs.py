#!/usr/bin/env python3
"""Writes synthetic log files for the log codec benchmark.

usage: gen_logs.py KIND OUT_PATH [MEGABYTES]   (KIND: access, app, kernel)

Deterministic (fixed seed). Hosts, users and addresses are invented:
documentation address ranges and made-up names only.
"""
import random
import sys

KIND, OUT = sys.argv[1], sys.argv[2]
TARGET = int(sys.argv[3] if len(sys.argv) > 3 else 110) * 1_000_000
rnd = random.Random(2026)

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
PATHS = ["/", "/index.html", "/api/v1/items", "/api/v1/items/{n}", "/static/app.{h}.js", "/static/style.css",
         "/login", "/logout", "/search?q=term{n}", "/img/p{n}.png", "/api/v2/users/{n}/orders", "/favicon.ico",
         "/health", "/feed.xml", "/docs/page-{n}"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
          "curl/8.5.0", "Wget/1.21.4", "ExampleBot/2.1 (+https://bot.example.org/)",
          "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148"]
STATUS = [200] * 30 + [304] * 5 + [301, 302, 404, 404, 500, 403]
SERVICES = ["auth", "billing", "catalog", "gateway", "search", "worker"]
LEVELS = ["INFO"] * 20 + ["DEBUG"] * 8 + ["WARN"] * 2 + ["ERROR"]
USERS = ["user%03d" % i for i in range(400)]


def ip():
    return "%s.%d" % (rnd.choice(["192.0.2", "198.51.100", "203.0.113"]), rnd.randint(1, 254))


def access(t):
    p = rnd.choice(PATHS).format(n=rnd.randint(1, 99999), h="%08x" % rnd.getrandbits(32))
    ts = "%02d/%s/2026:%02d:%02d:%02d +0000" % (1 + t // 86400 % 28, MONTHS[t // 2419200 % 12], t // 3600 % 24,
                                                t // 60 % 60, t % 60)
    ref = rnd.choice(["-", "https://www.example.com/", "https://www.example.com/search"])
    return '%s - %s [%s] "%s %s HTTP/1.1" %d %d "%s" "%s"' % (
        ip(), rnd.choice(["-"] * 9 + USERS[:5]), ts, rnd.choice(["GET"] * 8 + ["POST", "HEAD"]), p,
        rnd.choice(STATUS), rnd.randint(0, 250000), ref, rnd.choice(AGENTS))


def app(t):
    ms = rnd.randint(0, 999)
    ts = "2026-03-%02dT%02d:%02d:%02d.%03dZ" % (1 + t // 86400 % 28, t // 3600 % 24, t // 60 % 60, t % 60, ms)
    svc = rnd.choice(SERVICES)
    req = "%016x" % rnd.getrandbits(64)
    r = rnd.random()
    if r < 0.35:
        msg = "request completed method=GET path=/api/v1/items/%d status=200 duration_ms=%d" % (
            rnd.randint(1, 50000), rnd.randint(1, 900))
    elif r < 0.55:
        msg = "user %s logged in from %s session=%s" % (rnd.choice(USERS), ip(), "%032x" % rnd.getrandbits(128))
    elif r < 0.7:
        msg = "cache miss key=item:%d ttl=%d" % (rnd.randint(1, 10**6), rnd.choice([60, 300, 3600]))
    elif r < 0.8:
        msg = "job %s finished in %.3fs rows=%d" % ("%08x-%04x" % (rnd.getrandbits(32), rnd.getrandbits(16)),
                                                       rnd.random() * 30, rnd.randint(0, 10**6))
    elif r < 0.9:
        msg = "connection pool stats active=%d idle=%d waiting=%d" % (rnd.randint(0, 64), rnd.randint(0, 64),
                                                                        rnd.randint(0, 5))
    else:
        msg = "retrying upstream call to %s.internal.example attempt %d of 5" % (rnd.choice(SERVICES),
                                                                                  rnd.randint(1, 5))
    return "%s %-5s [%s-%d] req=%s %s" % (ts, rnd.choice(LEVELS), svc, rnd.randint(1, 8), req, msg)


DEVICES = ["sda", "sdb", "nvme0n1", "eth0", "wlan0", "usb 1-1", "usb 2-3"]


def kernel(t):
    stamp = "[%6d.%06d]" % (t // 10, rnd.randint(0, 999999))
    r = rnd.random()
    if r < 0.3:
        return "%s audit: type=1400 audit(%d.%03d:%d): apparmor=\"ALLOWED\" operation=\"open\" pid=%d comm=\"svc%d\"" % (
            stamp, 1767225600 + t, rnd.randint(0, 999), rnd.randint(100, 99999), rnd.randint(100, 65535),
            rnd.randint(1, 9))
    if r < 0.5:
        return "%s %s: link is up, %d Mbps, full duplex" % (stamp, rnd.choice(["eth0", "eth1"]),
                                                           rnd.choice([100, 1000, 10000]))
    if r < 0.65:
        return "%s EXT4-fs (%s%d): mounted filesystem with ordered data mode" % (stamp, rnd.choice(["sda", "sdb"]),
                                                                                 rnd.randint(1, 4))
    if r < 0.8:
        return "%s usb %d-%d: new high-speed USB device number %d using xhci_hcd" % (
            stamp, rnd.randint(1, 4), rnd.randint(1, 8), rnd.randint(2, 120))
    if r < 0.9:
        return "%s TCP: request_sock_TCP: Possible SYN flooding on port %d. Sending cookies." % (stamp,
                                                                                             rnd.randint(1, 65535))
    return "%s CPU%d: Core temperature above threshold, cpu clock throttled (total events = %d)" % (
        stamp, rnd.randint(0, 15), rnd.randint(1, 100000))


GEN = {"access": access, "app": app, "kernel": kernel}[KIND]
written = 0
t = 0
with open(OUT, "w", encoding="latin-1", newline="\n") as f:
    buf = []
    while written < TARGET:
        t += rnd.randint(0, 2)
        line = GEN(t) + "\n"
        written += len(line)
        buf.append(line)
        if len(buf) >= 10000:
            f.write("".join(buf))
            buf = []
    f.write("".join(buf))
