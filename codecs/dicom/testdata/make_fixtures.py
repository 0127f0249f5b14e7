#!/usr/bin/env python3
"""Writes DICOM files for the codec's tests and benchmark with dcmtk's
dump2dcm (pixel files and dump texts generated here), plus dcmcjpls,
dcmcrle and dcmcjpeg copies.

    make_fixtures.py OUTDIR            small files for the tests
    make_fixtures.py --bench OUTDIR    CT-like 512 x 512 files for the benchmark
"""
import math
import os
import random
import struct
import subprocess
import sys

HEADER = """(0002,0001) OB 00\\01
(0002,0002) UI =SecondaryCaptureImageStorage
(0002,0003) UI [1.2.826.0.1.3680043.10.1.{uid}]
(0008,0008) CS [ORIGINAL\\PRIMARY\\AXIAL]
(0008,0016) UI =SecondaryCaptureImageStorage
(0008,0018) UI [1.2.826.0.1.3680043.10.1.{uid}]
(0008,0020) DA [20240102]
(0008,0060) CS [{modality}]
(0008,1030) LO [Synthetic study {uid}]
(0010,0010) PN [Test^Patient{uid}]
(0010,0020) LO [ID{uid}]
(0018,0050) DS [1.25]
(0020,000d) UI [1.2.826.0.1.3680043.10.2.{uid}]
(0020,000e) UI [1.2.826.0.1.3680043.10.3.{uid}]
(0020,0013) IS [{uid}]
"""


def ct_value(x, y, w, h, rnd, z=0):
    """A CT-like sample: air, a body ellipse with organs, a gradient, noise."""
    cx, cy = w / 2, h / 2
    dx, dy = (x - cx) / (0.45 * w), (y - cy) / (0.38 * h)
    if dx * dx + dy * dy > 1:
        v = 24
    else:
        v = 1040 + int(40 * y / h)
        for ox, oy, rx, ry, add in ((-0.2, 0.0, 0.12, 0.18, 60), (0.22, -0.05, 0.1, 0.14, -980),
                                    (0.0, 0.25, 0.05, 0.05, 900 + 10 * z)):
            ex, ey = (x - cx - ox * w) / (rx * w), (y - cy - oy * h) / (ry * h)
            if ex * ex + ey * ey <= 1:
                v += add
        v += int(rnd.gauss(0, 6))
    return max(0, min(4095, v))


def pixels(kind, rows, cols, frames=1, seed=1):
    rnd = random.Random(seed)
    out = bytearray()
    for z in range(frames):
        for y in range(rows):
            for x in range(cols):
                if kind == "ct16":
                    out += struct.pack("<H", ct_value(x, y, cols, rows, rnd, z))
                elif kind == "ct32":
                    out += struct.pack("<I", ct_value(x, y, cols, rows, rnd, z))
                elif kind == "gray8":
                    out.append(ct_value(x, y, cols, rows, rnd, z) >> 4)
                elif kind == "rgb8":
                    r = int(255 * x / max(1, cols - 1))
                    g = int(255 * y / max(1, rows - 1))
                    b = 200 if (x - cols / 2) ** 2 + (y - rows / 2) ** 2 < (rows / 3) ** 2 else 30
                    out += bytes((r, g, (b + rnd.randrange(3)) & 255))
    return bytes(out)


def bitmap(rows, cols):
    bits = [1 if math.hypot(x - cols / 2, y - rows / 2) < rows / 3 else 0 for y in range(rows) for x in range(cols)]
    return bytes(sum(bits[i + k] << k for k in range(8) if i + k < len(bits)) for i in range(0, len(bits), 8))


def geometry(rows, cols, samples, bits, stored=None, frames=None, photometric=None):
    lines = [f"(0028,0002) US {samples}",
             f"(0028,0004) CS [{photometric or ('RGB' if samples == 3 else 'MONOCHROME2')}]"]
    if samples == 3:
        lines.append("(0028,0006) US 0")
    if frames:
        lines.append(f"(0028,0008) IS [{frames}]")
    if rows is not None:
        lines.append(f"(0028,0010) US {rows}")
    if cols is not None:
        lines.append(f"(0028,0011) US {cols}")
    stored = stored or (12 if bits == 16 else bits)
    lines += [f"(0028,0100) US {bits}", f"(0028,0101) US {stored}", f"(0028,0102) US {stored - 1}",
              "(0028,0103) US 0"]
    return "\n".join(lines) + "\n"


def write(outdir, name, header_uid, geo, pix, syntax="+te", vr="OW", modality="CT"):
    raw = os.path.join(outdir, name + ".raw")
    dump = os.path.join(outdir, name + ".dump")
    with open(raw, "wb") as f:
        f.write(pix)
    with open(dump, "w") as f:
        f.write(HEADER.format(uid=header_uid, modality=modality) + geo + f"(7fe0,0010) {vr} ={raw}\n")
    subprocess.run(["dump2dcm", syntax, dump, os.path.join(outdir, name + ".dcm")], check=True)
    os.remove(raw)
    os.remove(dump)


def derive(outdir, tool, args, src, name):
    subprocess.run([tool, *args, os.path.join(outdir, src + ".dcm"), os.path.join(outdir, name + ".dcm")],
                   check=True)


def tests(outdir):
    ct = pixels("ct16", 64, 64)
    for syntax, tag in (("+te", "le"), ("+ti", "ti"), ("+tb", "be"), ("+td", "deflated")):
        write(outdir, "ct16_" + tag, 1, geometry(64, 64, 1, 16), ct, syntax)
    write(outdir, "gray8_le", 2, geometry(64, 64, 1, 8), pixels("gray8", 64, 64), vr="OB")
    write(outdir, "gray32_le", 3, geometry(16, 16, 1, 32), pixels("ct32", 16, 16), vr="OB")
    write(outdir, "rgb8_le", 4, geometry(32, 32, 3, 8), pixels("rgb8", 32, 32), vr="OB", modality="OT")
    # 15 x 15 bytes: dump2dcm pads the value to even length, one byte after the frame.
    write(outdir, "pad8_le", 5, geometry(15, 15, 1, 8), pixels("gray8", 15, 15), vr="OB")
    write(outdir, "frames16_le", 6, geometry(32, 32, 1, 16, frames=3), pixels("ct16", 32, 32, 3))
    write(outdir, "norows16_le", 7, geometry(None, 32, 1, 16), pixels("ct16", 32, 32))
    write(outdir, "nocols16_le", 8, geometry(32, None, 1, 16), pixels("ct16", 32, 32))
    write(outdir, "bits1_le", 9, geometry(64, 64, 1, 1, stored=1), bitmap(64, 64), vr="OB")
    derive(outdir, "dcmcjpls", [], "ct16_le", "ct16_jls")
    derive(outdir, "dcmcrle", [], "ct16_le", "ct16_rle")
    derive(outdir, "dcmcjpeg", ["+e1"], "gray8_le", "gray8_jpeg")
    derive(outdir, "dcmcjpls", [], "rgb8_le", "rgb8_jls")


def bench(outdir):
    slices = b"".join(pixels("ct16", 512, 512, 1, seed=s) for s in range(1))
    for syntax, tag in (("+te", "le"), ("+ti", "ti"), ("+tb", "be")):
        write(outdir, "ct512_" + tag, 11, geometry(512, 512, 1, 16), slices, syntax)
    write(outdir, "ct256x8_le", 12, geometry(256, 256, 1, 16, frames=8), pixels("ct16", 256, 256, 8, seed=7))
    write(outdir, "rgb512_le", 13, geometry(512, 512, 3, 8), pixels("rgb8", 512, 512), vr="OB", modality="OT")
    derive(outdir, "dcmcjpls", [], "ct512_le", "ct512_jls")
    derive(outdir, "dcmcrle", [], "ct512_le", "ct512_rle")


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--bench"]:
        os.makedirs(args[1], exist_ok=True)
        bench(args[1])
    else:
        os.makedirs(args[0], exist_ok=True)
        tests(args[0])
