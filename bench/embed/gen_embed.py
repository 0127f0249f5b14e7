#!/usr/bin/env python3
"""Generates .npy embedding arrays for the embed benchmark (fixed seed):
unit-length vectors of Gaussian components, as sentence-embedding models
produce them.

  emb384_f32.npy    10,000 x 384 float32
  emb1536_f32.npy    2,000 x 1536 float32
  emb768_f16.npy    10,000 x 768 float16
"""
import array
import math
import random
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "."
rng = random.Random(424242)


def write_npy(path, descr, shape, payload):
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%d, %d), }" % ((descr,) + shape)
    pad = 64 - (10 + len(header) + 1) % 64
    header += " " * (pad % 64) + "\n"
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode("latin-1") + payload)


def vectors(n, d):
    for _ in range(n):
        v = [rng.gauss(0.0, 1.0) for _ in range(d)]
        norm = math.sqrt(sum(x * x for x in v))
        yield [x / norm for x in v]


def f32(path, n, d):
    a = array.array("f")
    for v in vectors(n, d):
        a.extend(v)
    if sys.byteorder != "little":
        a.byteswap()
    write_npy(path, "<f4", (n, d), a.tobytes())


def f16(path, n, d):
    buf = bytearray()
    for v in vectors(n, d):
        buf += struct.pack("<%de" % d, *v)
    write_npy(path, "<f2", (n, d), bytes(buf))


f32(out + "/emb384_f32.npy", 10000, 384)
f32(out + "/emb1536_f32.npy", 2000, 1536)
f16(out + "/emb768_f16.npy", 10000, 768)
