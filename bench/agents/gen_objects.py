#!/usr/bin/env python3
"""Generates the objects of the S3 agent benchmark: COUNT files (logs, CSV,
NDJSON in turn) with sizes spread log-uniformly from 1 KB to MAX_MB.
usage: gen_objects.py OUT_DIR COUNT MAX_MB [SEED]"""
import math
import os
import random
import sys


def log_line(r, t):
    return "%d web%02d app[%d]: GET /api/v1/items?id=%d status=%d bytes=%d in %d ms\n" % (
        t, r.randint(0, 11), r.randint(1000, 1100), r.randint(1, 99999),
        r.choice([200, 200, 200, 304, 404, 500]), r.randint(100, 90000), r.randint(1, 900))


def csv_line(r, t):
    return "%d,%d,%s,SKU-%05d,%d,%.2f,%s\n" % (r.randint(1, 10**6), t, r.choice(["eu", "us", "apac"]),
                                              r.randint(1, 5000), r.randint(1, 20), r.uniform(1, 500), r.choice("YN"))


def ndjson_line(r, t):
    return ('{"ts":%d,"user":"u%05d","event":"%s","ok":%s,"latency_ms":%d}\n' %
            (t, r.randint(1, 20000), r.choice(["click", "view", "buy", "login"]),
             r.choice(["true", "false"]), r.randint(1, 2000)))


def main():
    out, count, max_mb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    r = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
    kinds = [("log", log_line, ""), ("csv", csv_line, "id,ts,region,sku,qty,price,flag\n"), ("ndjson", ndjson_line, "")]
    lo, hi = math.log(1e3), math.log(max_mb * 1e6)
    t = 1700000000
    for i in range(count):
        d = os.path.join(out, "part%02d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        ext, line, head = kinds[i % 3]
        size = int(math.exp(r.uniform(lo, hi)))
        parts, n = [head], len(head)
        while n < size:
            t += r.randint(0, 3)
            s = line(r, t)
            parts.append(s)
            n += len(s)
        with open(os.path.join(d, "obj%04d.%s" % (i, ext)), "w") as f:
            f.write("".join(parts))


main()
