#!/usr/bin/env python3
"""Generates a watched tree for the watcher benchmark: FILES files (logs, CSV,
NDJSON) spread over DIRS directories, TOTAL_MB megabytes in all, every file
aged two days with touch -d.
usage: gen_tree.py OUT_DIR FILES DIRS TOTAL_MB [SEED]"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from record_lines import KINDS  # noqa: E402


def main():
    out, files, dirs, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    r = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 7)
    per_file = max(1, int(total_mb * 1e6 / files))
    kinds = KINDS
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
