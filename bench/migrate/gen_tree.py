#!/usr/bin/env python3
"""Generates a data estate for the migration benchmark: logs, CSV, NDJSON
and VCF files from 10 KB to 200 MB (at most a tenth of the total each), in nested folders.
usage: gen_tree.py OUT_DIR TOTAL_MB [SEED]"""
import os
import random
import sys


def log_lines(r):
    hosts = ["web%02d" % i for i in range(12)]
    paths = ["/api/v1/items", "/api/v1/users", "/static/app.js", "/login", "/health"]
    t = 1700000000
    while True:
        t += r.randint(0, 3)
        yield "%d %s app[%d]: GET %s?id=%d status=%d bytes=%d in %d ms\n" % (
            t, r.choice(hosts), r.randint(1000, 1100), r.choice(paths), r.randint(1, 99999),
            r.choice([200, 200, 200, 304, 404, 500]), r.randint(100, 90000), r.randint(1, 900))


def csv_lines(r):
    yield "id,ts,region,sku,qty,price,flag\n"
    i, t = 0, 1700000000
    while True:
        i += 1
        t += r.randint(0, 5)
        yield "%d,%d,%s,SKU-%05d,%d,%.2f,%s\n" % (i, t, r.choice(["eu", "us", "apac", "latam"]), r.randint(1, 5000),
                                                 r.randint(1, 20), r.uniform(1, 500), r.choice("YN"))


def ndjson_lines(r):
    t = 1700000000
    while True:
        t += r.randint(0, 4)
        yield ('{"ts":%d,"user":"u%05d","event":"%s","ok":%s,"latency_ms":%d,"tags":["%s"]}\n' %
               (t, r.randint(1, 20000), r.choice(["click", "view", "buy", "login"]),
                r.choice(["true", "false"]), r.randint(1, 2000), r.choice(["a", "b", "c"])))


def vcf_lines(r):
    samples = ["S%03d" % i for i in range(40)]
    yield "##fileformat=VCFv4.2\n"
    yield "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(samples) + "\n"
    pos = 10000
    while True:
        pos += r.randint(1, 400)
        gts = "\t".join(r.choice(["0/0"] * 12 + ["0/1", "1/1"]) for _ in samples)
        yield "chr1\t%d\t.\t%s\t%s\t50\tPASS\tAC=%d\tGT\t%s\n" % (pos, r.choice("ACGT"), r.choice("ACGT"),
                                                                   r.randint(1, 80), gts)


KINDS = [("logs", ".log", log_lines), ("tables", ".csv", csv_lines), ("events", ".ndjson", ndjson_lines),
         ("variants", ".vcf", vcf_lines)]


def main():
    out, total_mb = sys.argv[1], float(sys.argv[2])
    r = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    budget = int(total_mb * 1e6)
    n = 0
    while budget > 0:
        folder, ext, gen = KINDS[n % len(KINDS)]
        # Sizes spread log-uniformly from 10 KB to 200 MB.
        size = min(budget, int(10 ** r.uniform(4, 8.3)), int(total_mb * 1e6 / 10))
        size = max(size, 10000)
        d = os.path.join(out, folder, "part%02d" % (n % 7))
        os.makedirs(d, exist_ok=True)
        lines = gen(r)
        written = 0
        with open(os.path.join(d, "f%04d%s" % (n, ext)), "w") as f:
            buf = []
            for line in lines:
                buf.append(line)
                written += len(line)
                if written >= size:
                    break
                if len(buf) >= 4096:
                    f.write("".join(buf))
                    buf = []
            f.write("".join(buf))
        budget -= written
        n += 1
    print("%d files, %d bytes" % (n, int(total_mb * 1e6) - budget))


if __name__ == "__main__":
    main()
