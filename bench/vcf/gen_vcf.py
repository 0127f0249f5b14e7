#!/usr/bin/env python3
"""Writes a synthetic multi-sample VCF for the genotype codec benchmark.

usage: gen_vcf.py OUT_PATH [MEGABYTES] [SAMPLES]

Deterministic (fixed seed). Sites carry a skewed allele frequency (most
variants rare), so most cells are the reference genotype; a few are
missing (./.), most calls are phased and some unphased, and a few sites
are multi-allelic.
"""
import random
import sys

OUT = sys.argv[1]
TARGET = int(sys.argv[2] if len(sys.argv) > 2 else 110) * 1_000_000
NS = int(sys.argv[3] if len(sys.argv) > 3 else 500)
rnd = random.Random(9)

CONTIGS = [("1", 248956422), ("2", 242193529), ("3", 198295559), ("X", 156040895)]
head = ["##fileformat=VCFv4.2", "##source=kz9-bench-generator",
        "##FILTER=<ID=PASS,Description=\"All filters passed\">",
        "##FILTER=<ID=LowQual,Description=\"Low quality\">",
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">",
        "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Allele number\">",
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">",
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth\">",
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"]
head += ["##contig=<ID=%s,length=%d>" % c for c in CONTIGS]
head.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] +
                      ["S%04d" % i for i in range(NS)]))
BASES = "ACGT"
written = 0
with open(OUT, "w") as f:
    text = "\n".join(head) + "\n"
    f.write(text)
    written += len(text)
    per_contig = TARGET // len(CONTIGS)
    for chrom, length in CONTIGS:
        pos = rnd.randint(10000, 60000)
        done = 0
        buf = []
        while done < per_contig:
            pos += int(rnd.expovariate(1 / 300)) + 1
            ref = rnd.choice(BASES)
            nalt = 2 if rnd.random() < 0.03 else 1
            alts = rnd.sample([b for b in BASES if b != ref], nalt)
            af = min(0.5, rnd.paretovariate(1.2) * 0.002)
            missing = 0.002 if rnd.random() < 0.9 else 0.05
            phased = rnd.random() < 0.85
            sep = "|" if phased else "/"
            cells = []
            ac = [0] * nalt
            for _ in range(NS):
                if rnd.random() < missing:
                    cells.append("./." if not phased else ".|.")
                    continue
                a = 0 if rnd.random() >= af else rnd.randint(1, nalt)
                b = 0 if rnd.random() >= af else rnd.randint(1, nalt)
                if a:
                    ac[a - 1] += 1
                if b:
                    ac[b - 1] += 1
                if chrom == "X" and rnd.random() < 0.5:
                    cells.append(str(a))
                else:
                    cells.append("%d%s%d" % (a, sep, b))
            an = 2 * NS
            info = "AC=%s;AN=%d;AF=%s;DP=%d" % (",".join(map(str, ac)), an,
                                                ",".join("%.4g" % (x / an) for x in ac), rnd.randint(NS * 5, NS * 40))
            rsid = "rs%d" % rnd.randint(1, 10**9) if rnd.random() < 0.6 else "."
            qual = "%.1f" % rnd.uniform(20, 5000) if rnd.random() < 0.9 else "."
            filt = "PASS" if rnd.random() < 0.95 else "LowQual"
            line = "\t".join([chrom, str(pos), rsid, ref, ",".join(alts), qual, filt, info, "GT"] + cells) + "\n"
            done += len(line)
            buf.append(line)
            if len(buf) >= 500:
                f.write("".join(buf))
                buf = []
        f.write("".join(buf))
