#!/usr/bin/env python3
"""Generates the objects of the S3 agent benchmark: COUNT files (logs, CSV,
NDJSON in turn) with sizes spread log-uniformly from 1 KB to MAX_MB.
usage: gen_objects.py OUT_DIR COUNT MAX_MB [SEED]"""
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from record_lines import KINDS  # noqa: E402


def main():
    out, count, max_mb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    r = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
    kinds = KINDS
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
