#!/usr/bin/env python3
"""Generates a watched tree for the watcher benchmark: FILES files (logs, CSV,
NDJSON) spread over DIRS directories, TOTAL_MB megabytes in all, every file
aged two days with touch -d.
usage: gen_tree.py OUT_DIR FILES DIRS TOTAL_MB [SEED]"""
import os
import random
import subprocess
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
    out, files, dirs, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    r = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 7)
    per_file = max(1, int(total_mb * 1e6 / files))
    kinds = [("log", log_line, ""), ("csv", csv_line, "id,ts,region,sku,qty,price,flag\n"), ("ndjson", ndjson_line, "")]
    t = 1700000000
    for i in range(files):
        d = os.path.join(out, "d%02d" % (i % dirs // 100), "s%04d" % (i % dirs))
        os.makedirs(d, exist_ok=True)
        ext, line, head = kinds[i % 3]
        size = max(1, int(per_file * r.uniform(0.5, 1.5)))
        parts, n = [head], len(head)
        while n < size:
            t += r.randint(0, 3)
            s = line(r, t)
            parts.append(s)
            n += len(s)
        with open(os.path.join(d, "f%06d.%s" % (i, ext)), "w") as f:
            f.write("".join(parts))
    subprocess.run("find '%s' -type f -exec touch -d '2 days ago' {} +" % out, shell=True, check=True)


main()
