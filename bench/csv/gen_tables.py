#!/usr/bin/env python3
"""Generates typed delimited tables for the columnar codec benchmark.

usage: gen_tables.py KIND OUT MEGABYTES [SEED]
KIND: numeric  sensor readings: ids, timestamps, fixed-point measurements
      sales    orders: ids, dates, vocabulary text, prices, free text
      mixed    a wide table: floats of varying precision, zero-padded codes,
               sparse (empty) cells, quoted text with delimiters, CRLF ends
"""
import random
import sys
from datetime import datetime, timedelta

kind, out, mb = sys.argv[1], sys.argv[2], float(sys.argv[3])
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
limit = int(mb * 1_000_000)

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Accra", "Quito", "Hanoi", "Perth", "Turin", "Davao", "Cork", "Bilbao"]
PRODUCTS = [f"{a} {b}" for a in ("steel", "oak", "glass", "paper", "wool", "copper", "linen", "clay")
            for b in ("chair", "lamp", "cup", "shelf", "mat", "bowl", "frame", "hook")]
WORDS = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar".split()

def numeric(w):
    w.write("sensor_id,ts,temp_c,humidity,pressure_hpa,voltage,count\n")
    t = datetime(2024, 3, 1)
    temp = {s: 20.0 for s in range(40)}
    n = 0
    while w.tell() < limit:
        t += timedelta(seconds=rng.choice((1, 1, 1, 2)))
        s = rng.randrange(40)
        temp[s] += rng.gauss(0, 0.05)
        w.write(f"{s},{t:%Y-%m-%dT%H:%M:%S},{temp[s]:.2f},{rng.randint(300, 700) / 10:.1f},"
                f"{1013.25 + rng.gauss(0, 2):.2f},{3.3 + rng.gauss(0, 0.01):.3f},{n}\n")
        n += rng.randint(1, 3)

def sales(w):
    w.write("order_id,date,customer,city,product,qty,unit_price,total,status,comment\n")
    d = datetime(2021, 1, 1)
    oid = 100000
    while w.tell() < limit:
        oid += 1
        if rng.random() < 0.01:
            d += timedelta(days=1)
        qty = rng.randint(1, 12)
        price = rng.randint(100, 99999) / 100
        comment = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 6)))
        w.write(f"{oid},{d:%Y-%m-%d},C{rng.randint(1, 20000):06d},{rng.choice(CITIES)},{rng.choice(PRODUCTS)},"
                f"{qty},{price:.2f},{qty * price:.2f},{rng.choice(('paid', 'paid', 'paid', 'shipped', 'refunded'))},"
                f"{comment}\n")

def mixed(w):
    w.write("id;code;lat;lon;score;flag;label;note\r\n")
    i = 0
    while w.tell() < limit:
        i += 1
        score = "" if rng.random() < 0.1 else repr(round(rng.random() * 100, rng.randint(1, 6)))
        note = rng.choice(WORDS)
        if rng.random() < 0.05:
            note = '"' + note + "; " + rng.choice(WORDS) + '"'
        w.write(f"{i};{rng.randint(0, 99999):05d};{rng.uniform(-90, 90):.6f};{rng.uniform(-180, 180):.6f};{score};"
                f"{rng.choice(('Y', 'N', ''))};{rng.choice(CITIES)}-{rng.randint(1, 9)};{note}\r\n")

with open(out, "w", newline="") as w:
    {"numeric": numeric, "sales": sales, "mixed": mixed}[kind](w)
