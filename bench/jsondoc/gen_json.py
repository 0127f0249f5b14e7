#!/usr/bin/env python3
"""Generates realistic JSON inputs for the jsondoc benchmark (fixed seed).

  geojson_compact.json   GeoJSON FeatureCollection of polygons and points
  geojson_pretty.json    the same, indented by 2
  api_dump.json          a paginated REST dump of users and orders
  packages.json          package metadata (nested objects, versions, URLs)
  events.ndjson          NDJSON event log (one object per line)
"""
import json
import math
import random
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "."
rng = random.Random(20261214)

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
         "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu").split()
STREETS = ["Main St", "Oak Ave", "Pine Rd", "Maple Dr", "Cedar Ln", "Elm St", "Lake Blvd", "Hill Rd"]
CITIES = ["Springfield", "Riverton", "Lakeside", "Fairview", "Georgetown", "Salem", "Madison"]


def geojson(n):
    feats = []
    for i in range(n):
        lon0, lat0 = -74.2 + rng.random() * 0.5, 40.5 + rng.random() * 0.4
        if rng.random() < 0.6:
            ring = []
            k = rng.randint(5, 40)
            for j in range(k):
                a = 2 * math.pi * j / k
                r = 0.0005 + rng.random() * 0.0003
                ring.append([round(lon0 + r * math.cos(a), 6), round(lat0 + r * math.sin(a), 6)])
            ring.append(ring[0])
            geom = {"type": "Polygon", "coordinates": [ring]}
        else:
            geom = {"type": "Point", "coordinates": [round(lon0, 6), round(lat0, 6)]}
        props = {
            "id": 100000 + i,
            "name": "%s %s" % (rng.choice(WORDS).title(), rng.choice(["Building", "Park", "Store", "School"])),
            "address": "%d %s" % (rng.randint(1, 9999), rng.choice(STREETS)),
            "city": rng.choice(CITIES),
            "height": round(rng.uniform(3, 120), 1),
            "levels": rng.randint(1, 30),
            "verified": rng.random() < 0.7,
            "source": None if rng.random() < 0.5 else "survey",
        }
        feats.append({"type": "Feature", "properties": props, "geometry": geom})
    return {"type": "FeatureCollection", "features": feats}


def api_dump(n):
    users = []
    t = 1700000000
    for i in range(n):
        t += rng.randint(1, 600)
        orders = []
        for j in range(rng.randint(0, 4)):
            orders.append({
                "order_id": "ord_%08x" % rng.getrandbits(32),
                "amount": round(rng.uniform(1, 500), 2),
                "currency": rng.choice(["USD", "USD", "EUR", "GBP"]),
                "status": rng.choice(["paid", "paid", "paid", "refunded", "pending"]),
                "items": [{"sku": "SKU-%05d" % rng.randint(0, 5000), "qty": rng.randint(1, 5)}
                          for _ in range(rng.randint(1, 3))],
            })
        first, last = rng.choice(WORDS).title(), rng.choice(WORDS).title()
        users.append({
            "id": 5000 + i,
            "username": (first + "." + last).lower() + str(rng.randint(1, 99)),
            "email": "%s.%s@example.%s" % (first.lower(), last.lower(), rng.choice(["com", "org", "net"])),
            "created_at": "2023-%02d-%02dT%02d:%02d:%02dZ" % (rng.randint(1, 12), rng.randint(1, 28),
                                                              rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)),
            "last_seen": t,
            "active": rng.random() < 0.8,
            "score": round(rng.gauss(50, 15), 3),
            "tags": rng.sample(WORDS, rng.randint(0, 3)),
            "orders": orders,
        })
    return {"page": 1, "per_page": n, "total": n, "data": users}


def packages(n):
    pk = {}
    for i in range(n):
        name = "%s-%s%d" % (rng.choice(WORDS), rng.choice(WORDS), i)
        vers = {}
        for v in range(rng.randint(1, 6)):
            ver = "%d.%d.%d" % (rng.randint(0, 3), rng.randint(0, 20), v)
            vers[ver] = {
                "name": name, "version": ver,
                "dist": {"tarball": "https://registry.example.org/%s/-/%s-%s.tgz" % (name, name, ver),
                         "shasum": "%040x" % rng.getrandbits(160), "unpackedSize": rng.randint(1000, 900000)},
                "dependencies": {rng.choice(WORDS) + "-lib": "^%d.%d.0" % (rng.randint(0, 5), rng.randint(0, 9))
                                 for _ in range(rng.randint(0, 4))},
                "license": rng.choice(["MIT", "MIT", "ISC", "Apache-2.0", "BSD-3-Clause"]),
            }
        pk[name] = {"description": " ".join(rng.sample(WORDS, 6)), "versions": vers,
                    "keywords": rng.sample(WORDS, 3)}
    return pk


def events(n):
    lines = []
    t = 1700000000.0
    for i in range(n):
        t += rng.expovariate(5)
        lines.append(json.dumps({"ts": round(t, 3), "level": rng.choice(["info", "info", "warn", "error"]),
                                 "service": rng.choice(["api", "auth", "billing", "search"]),
                                 "latency_ms": round(rng.lognormvariate(3, 1), 2),
                                 "user": rng.randint(1, 5000), "path": "/v1/" + rng.choice(WORDS),
                                 "status": rng.choice([200, 200, 200, 201, 404, 500])}))
    return "\n".join(lines) + "\n"


g = geojson(6000)
with open(out + "/geojson_compact.json", "w") as f:
    json.dump(g, f, separators=(",", ":"))
with open(out + "/geojson_pretty.json", "w") as f:
    json.dump(g, f, indent=2)
    f.write("\n")
with open(out + "/api_dump.json", "w") as f:
    json.dump(api_dump(8000), f, indent=2)
with open(out + "/packages.json", "w") as f:
    json.dump(packages(1500), f)
with open(out + "/events.ndjson", "w") as f:
    f.write(events(40000))
