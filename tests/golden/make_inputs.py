#!/usr/bin/env python3
"""Writes the small original files of the golden set into the folder given
as the first argument. Every byte comes from a fixed-seed generator, so a
rerun writes the same files."""
import json
import os
import random
import struct
import sys

out = sys.argv[1]
rng = random.Random(20261214)
USERS = ["root", "admin", "deploy", "git", "oracle"]
MONTHS = ["Jan", "Feb", "Mar"]


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def ip():
    return "192.0.2.%d" % rng.randrange(1, 255)


# ssh: sshd lines, most matching a template, one that does not.
lines = []
t = 6 * 3600
for i in range(1500):
    t += rng.randrange(0, 8)
    stamp = "%s %2d %02d:%02d:%02d" % ("Mar", 3, t // 3600, t // 60 % 60, t % 60)
    pid = 31000 + i // 7
    kind = rng.randrange(4)
    if kind == 0:
        msg = "Failed password for %s from %s port %d ssh2" % (rng.choice(USERS), ip(), rng.randrange(1024, 65535))
    elif kind == 1:
        msg = "Accepted publickey for %s from %s port %d ssh2" % (rng.choice(USERS), ip(), rng.randrange(1024, 65535))
    elif kind == 2:
        msg = "Disconnected from authenticating user %s %s port %d [preauth]" % (
            rng.choice(USERS), ip(), rng.randrange(1024, 65535))
    else:
        msg = "Did not receive identification string from %s port %d" % (ip(), rng.randrange(1024, 65535))
    lines.append("%s gw01 sshd[%d]: %s\n" % (stamp, pid, msg))
lines.insert(750, "Mar  3 07:00:00 gw01 kernel: unrelated line \xe9\n")
write("ssh.log", "".join(lines))

# json: NDJSON events with a field derivable from its siblings.
rows = []
ts = 1700000000
for i in range(300):
    ts += rng.randrange(1, 30)
    bytes_in = rng.randrange(100, 5000)
    rows.append(json.dumps({"ts": ts, "id": i, "user": rng.choice(USERS), "bytes": bytes_in,
                            "kb": bytes_in // 1024, "ok": rng.random() < 0.9, "path": "/api/v1/item/%d" % (i % 17)},
                           separators=(",", ":")))
write("events.ndjson", "\n".join(rows) + "\n")

# osm: nodes, a way and a relation.
x = ["<?xml version='1.0' encoding='UTF-8'?>", '<osm version="0.6" generator="golden">',
     '  <bounds minlat="49.55" minlon="6.05" maxlat="49.66" maxlon="6.22"/>']
walk_lat, walk_lon, clock = 580000, 70000, 0
for i in range(1000):
    walk_lat += rng.randrange(-300, 300)
    walk_lon += rng.randrange(-300, 300)
    lat = "49.%07d" % (walk_lat * 10 + 1)
    lon = "6.%07d" % (walk_lon * 10 + 3)
    clock += rng.randrange(0, 90)
    stamp = "2023-04-%02dT%02d:%02d:%02dZ" % (1 + clock // 86400, clock // 3600 % 24, clock // 60 % 60, clock % 60)
    if i % 10 == 0:
        x.append('  <node id="%d" version="%d" timestamp="%s" lat="%s" lon="%s">' % (
            100 + i, rng.choice([1, 1, 1, 2]), stamp, lat, lon))
        x.append('    <tag k="amenity" v="%s"/>' % rng.choice(["cafe", "bench", "parking"]))
        x.append("  </node>")
    else:
        x.append('  <node id="%d" version="%d" timestamp="%s" lat="%s" lon="%s"/>' % (
            100 + i, rng.choice([1, 1, 1, 2]), stamp, lat, lon))
x.append('  <way id="500" version="1" timestamp="2023-05-01T10:00:00Z">')
for i in range(0, 1000, 9):
    x.append('    <nd ref="%d"/>' % (100 + i))
x.append('    <tag k="highway" v="residential"/>')
x.append("  </way>")
x.append('  <relation id="900" version="2" timestamp="2023-05-02T11:00:00Z">')
x.append('    <member type="way" ref="500" role="outer"/>')
x.append('    <tag k="type" v="multipolygon"/>')
x.append("  </relation>")
x.append("</osm>")
write("map.osm", "\n".join(x) + "\n")

# log: an application log with a few line shapes.
lines = []
for i in range(2000):
    lines.append("2026-12-14T09:%02d:%02d.%03dZ INFO worker-%d handled request %d in %d ms status=%d\n" % (
        i // 60 % 60, i % 60, rng.randrange(1000), rng.randrange(4), 1000 + i, rng.randrange(1, 900),
        rng.choice([200, 200, 200, 404, 500])))
    if i % 50 == 7:
        lines.append("2026-12-14T09:%02d:%02d.000Z WARN cache miss ratio %d%%\n" % (i // 60 % 60, i % 60, rng.randrange(100)))
write("app.log", "".join(lines))

# columnar and qcolumnar: a table with text, integer and decimal columns.
rows = ["id,city,temp,count,note"]
for i in range(400):
    rows.append("%d,%s,%.1f,%d,%s" % (1000 + i, rng.choice(["Oslo", "Lima", "Pune", "Kobe"]),
                                      rng.randrange(-100, 350) / 10, rng.randrange(0, 50),
                                      rng.choice(["", "ok", "late", "\"quoted, text\""])))
write("table.csv", "\n".join(rows) + "\n")
rows = ["id|city|temp"]
for i in range(1000):
    rows.append("%d|%s|%d" % (i, rng.choice(["Oslo", "Lima"]), rng.randrange(-20, 40)))
write("table.psv", "\n".join(rows) + "\n")

# vcf: a genotype matrix mostly equal to the reference genotype.
samples = ["S%d" % i for i in range(8)]
v = ["##fileformat=VCFv4.2", "##source=golden",
     "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] + samples)]
pos = 10000
for i in range(600):
    pos += rng.randrange(1, 400)
    gts = ["0|0" if rng.random() < 0.85 else rng.choice(["0|1", "1|0", "1|1"]) for _ in samples]
    v.append("\t".join(["1", str(pos), ".", rng.choice("ACGT"), rng.choice("ACGT"), "50", "PASS",
                        "AC=%d" % rng.randrange(10), "GT"] + gts))
write("calls.vcf", "\n".join(v) + "\n")

# jsondoc: one pretty-printed document.
doc = {"name": "golden", "version": 3, "items": [
    {"id": i, "label": "item-%d" % i, "price": round(rng.random() * 100, 2), "tags": ["a", "b"][: i % 3]}
    for i in range(300)], "ok": True, "none": None}
write("doc.json", json.dumps(doc, indent=2) + "\n")

# qjson: NDJSON rows of one shape; qjson2: two shapes and a stray line.
rows = []
for i in range(400):
    rows.append('{"ts":%d,"level":"%s","code":%d,"msg":"req %d"}' % (
        1700000000 + i * 3, rng.choice(["info", "warn"]), rng.randrange(100, 600), i))
write("rows.ndjson", "\n".join(rows) + "\n")
rows = []
for i in range(400):
    if i % 3 == 0:
        rows.append('{"kind":"click","x":%d,"y":%d}' % (rng.randrange(800), rng.randrange(600)))
    else:
        rows.append('{"kind":"view","page":"/p/%d","ms":%d}' % (rng.randrange(40), rng.randrange(2000)))
    if i == 200:
        rows.append("not json at all")
write("mixed.ndjson", "\n".join(rows) + "\n")

# embed: a float32 .npy array of 64 vectors of 16 values.
n, d = 256, 32
header = "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (n, d)
header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
body = b"".join(struct.pack("<f", rng.gauss(0, 0.2)) for _ in range(n * d))
write("vectors.npy", b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + body)

# raw: bytes without structure that any codec would only grow.
write("noise.bin", bytes(rng.randrange(256) for _ in range(3000)))

# dicom: a small 16-bit greyscale image, explicit VR little endian, whose
# pixels the codec transforms into a stream of their own; its own
# generator, so the files above keep their bytes.
drng = random.Random(20261215)


def element(group, elem, vr, value):
    if len(value) % 2:
        value += b"\0" if vr == "UI" else b" "
    head = struct.pack("<HH", group, elem) + vr.encode()
    if vr in ("OB", "OW", "SQ", "UN", "UT"):
        return head + struct.pack("<HI", 0, len(value)) + value
    return head + struct.pack("<H", len(value)) + value


def us(group, elem, v):
    return element(group, elem, "US", struct.pack("<H", v))


rows_px, cols_px = 48, 64
pixels = b"".join(
    struct.pack("<H", 400 + 3 * x + 2 * y + drng.randrange(8)) for y in range(rows_px) for x in range(cols_px))
meta = element(0x0002, 0x0001, "OB", b"\0\1") + element(0x0002, 0x0010, "UI", b"1.2.840.10008.1.2.1")
meta = element(0x0002, 0x0000, "UL", struct.pack("<I", len(meta))) + meta
data = (element(0x0008, 0x0060, "CS", b"CT") + element(0x0010, 0x0010, "PN", b"Golden^Test") +
        us(0x0028, 0x0002, 1) + element(0x0028, 0x0004, "CS", b"MONOCHROME2") + us(0x0028, 0x0010, rows_px) +
        us(0x0028, 0x0011, cols_px) + us(0x0028, 0x0100, 16) + us(0x0028, 0x0101, 16) + us(0x0028, 0x0102, 15) +
        us(0x0028, 0x0103, 0) + element(0x7FE0, 0x0010, "OW", pixels))
write("image.dcm", b"\0" * 128 + b"DICM" + meta + data)
