#!/usr/bin/env python3
"""Writes a realistic OSM XML extract of a city-sized area.

    gen_osm.py OUTPUT [SIZE] [SEED]

SIZE is the approximate output size in bytes (suffixes K, M, G; default
120M). The extract looks like an osmium export that keeps version and
timestamp metadata: nodes first (ids rising with gaps, coordinates along
streets and building outlines inside one box, a minority tagged), then ways
whose node references follow their neighbours, then relations (multipolygons,
bus routes, associated streets). About one element in a hundred carries
extra user metadata, as edited objects do, so the verbatim path is exercised.
"""
import random
import sys

LAT0, LAT1 = 49.55, 49.66
LON0, LON1 = 6.05, 6.22

STREET_NAMES = ["Rue de la Gare", "Avenue de la Liberté", "Boulevard Royal", "Rue du Fort Neipperg",
                "Route d'Esch", "Rue de Hollerich", "Grand-Rue", "Rue Philippe II", "Avenue Monterey",
                "Rue de Strasbourg", "Rue Notre-Dame", "Côte d'Eich", "Rue Michel Rodange", "Rue de Bonnevoie",
                "Allée Scheffer", "Val Sainte-Croix", "Rue des Prés", "Rue Jean l'Aveugle", "Place d'Armes"]
CITIES = ["Luxembourg", "Strassen", "Bertrange", "Hesperange", "Walferdange"]
AMENITIES = ["restaurant", "cafe", "bench", "waste_basket", "parking", "pharmacy", "bank", "school",
             "post_box", "bicycle_parking", "fast_food", "place_of_worship", "toilets", "atm", "bar"]
SHOPS = ["bakery", "supermarket", "clothes", "hairdresser", "convenience", "books", "florist", "butcher"]
HIGHWAYS = ["residential"] * 8 + ["service"] * 5 + ["footway"] * 5 + ["tertiary"] * 2 + ["secondary",
            "primary", "unclassified", "path", "cycleway", "steps", "living_street", "track"]
SURFACES = ["asphalt", "paving_stones", "concrete", "gravel", "sett", "compacted"]
USERS = ["mapper_lu", "Jean Dupont", "osm-bot", "Sylvie", "trafikverket", "streetwise"]


def esc(s):
    return s.replace("&", "&amp;").replace("'", "&apos;").replace('"', "&quot;").replace("<", "&lt;")


def coord(v):
    s = "%.7f" % v
    s = s.rstrip("0").rstrip(".")
    return s


def ts(rng):
    # Edits cluster in recent years.
    year = min(2024, int(2008 + rng.betavariate(2.5, 1.2) * 17))
    return "%04d-%02d-%02dT%02d:%02d:%02dZ" % (year, rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                                               rng.randint(0, 59), rng.randint(0, 59))


def version(rng):
    return 1 + int(rng.expovariate(0.45))


class Writer:
    def __init__(self, rng):
        self.rng = rng

    def head(self, kind, eid, extra=""):
        rng = self.rng
        if rng.random() < 0.01:
            extra += ' changeset="%d" user="%s" uid="%d"' % (rng.randint(1, 140000000), rng.choice(USERS),
                                                             rng.randint(1, 20000000))
        return '  <%s id="%d" version="%d" timestamp="%s"%s' % (kind, eid, version(rng), ts(rng), extra)

    @staticmethod
    def tags(pairs):
        return "".join('    <tag k="%s" v="%s"/>\n' % (esc(k), esc(v)) for k, v in pairs)


def node_tags(rng):
    r = rng.random()
    if r < 0.90:
        return []
    if r < 0.93:
        return [("highway", rng.choice(["crossing", "street_lamp", "traffic_signals", "bus_stop"]))]
    if r < 0.96:
        return [("amenity", rng.choice(AMENITIES)), ("name", rng.choice(STREET_NAMES).split()[-1])]
    if r < 0.98:
        return [("addr:city", rng.choice(CITIES)), ("addr:housenumber", str(rng.randint(1, 240))),
                ("addr:postcode", "L-%d" % rng.randint(1000, 2999)), ("addr:street", rng.choice(STREET_NAMES))]
    return [("shop", rng.choice(SHOPS)), ("name", "Chez %s" % rng.choice(USERS)),
            ("opening_hours", "Mo-Fr 08:00-18:00; Sa 09:00-12:00")]


def main():
    out_path = sys.argv[1]
    size = sys.argv[2] if len(sys.argv) > 2 else "120M"
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(size[-1].upper(), 1)
    target = int(float(size.rstrip("KkMmGg")) * mult)
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 20260101)
    w = Writer(rng)
    node_id, way_id, rel_id = 21400000, 4300000, 5100
    ways = []       # (way id, [node ids], tags)
    written = 0
    with open(out_path, "w", encoding="utf-8", newline="\n") as out:
        header = ("<?xml version='1.0' encoding='UTF-8'?>\n"
                  '<osm version="0.6" generator="kz9-bench-gen">\n'
                  '  <bounds minlat="%s" minlon="%s" maxlat="%s" maxlon="%s"/>\n' % (LAT0, LON0, LAT1, LON1))
        out.write(header)
        written += len(header)
        node_budget = target * 0.62
        lat, lon = rng.uniform(LAT0, LAT1), rng.uniform(LON0, LON1)
        buf = []
        while written < node_budget:
            # One feature: a street (a polyline) or a building (a closed ring).
            building = rng.random() < 0.55
            n = rng.randint(4, 7) if building else rng.randint(2, 24)
            if rng.random() < 0.3:
                lat, lon = rng.uniform(LAT0, LAT1), rng.uniform(LON0, LON1)
            ids = []
            step = 0.00008 if building else 0.0004
            for _ in range(n):
                node_id += 1 if rng.random() < 0.85 else rng.randint(2, 4000)
                lat = min(LAT1, max(LAT0, lat + rng.gauss(0, step)))
                lon = min(LON1, max(LON0, lon + rng.gauss(0, step * 1.5)))
                tags = node_tags(rng)
                head = w.head("node", node_id, ' lat="%s" lon="%s"' % (coord(lat), coord(lon)))
                text = head + ">\n" + Writer.tags(tags) + "  </node>\n" if tags else head + "/>\n"
                buf.append(text)
                written += len(text)
                ids.append(node_id)
            if building:
                ids.append(ids[0])
                tags = [("building", rng.choice(["yes", "yes", "yes", "house", "apartments", "garage"]))]
                if rng.random() < 0.4:
                    tags += [("addr:housenumber", str(rng.randint(1, 240))),
                             ("addr:street", rng.choice(STREET_NAMES))]
            else:
                # Streets often continue through a node of an earlier way.
                if ways and rng.random() < 0.3:
                    ids.insert(0, rng.choice(ways[-50:])[1][-1])
                tags = [("highway", rng.choice(HIGHWAYS))]
                if rng.random() < 0.6:
                    tags.append(("name", rng.choice(STREET_NAMES)))
                if rng.random() < 0.3:
                    tags.append(("surface", rng.choice(SURFACES)))
                if rng.random() < 0.15:
                    tags.append(("oneway", "yes"))
                if rng.random() < 0.1:
                    tags.append(("maxspeed", rng.choice(["30", "50", "70"])))
            way_id += 1 if rng.random() < 0.7 else rng.randint(2, 300)
            ways.append((way_id, ids, tags))
            if len(buf) > 5000:
                out.write("".join(buf))
                buf = []
        chunk = "".join(buf)
        out.write(chunk)
        buf = []
        for wid, ids, tags in ways:
            body = "".join('    <nd ref="%d"/>\n' % r for r in ids) + Writer.tags(tags)
            buf.append(w.head("way", wid) + ">\n" + body + "  </way>\n")
            if len(buf) > 5000:
                out.write("".join(buf))
                buf = []
        out.write("".join(buf))
        buf = []
        n_rel = max(3, len(ways) // 60)
        for _ in range(n_rel):
            rel_id += rng.randint(1, 40)
            kind = rng.random()
            members = []
            if kind < 0.5:
                start = rng.randrange(len(ways))
                members = [("way", ways[start][0], "outer")]
                members += [("way", ways[min(len(ways) - 1, start + k)][0], "inner") for k in range(1, rng.randint(1, 4))]
                tags = [("type", "multipolygon"), ("landuse", rng.choice(["residential", "grass", "retail"]))]
            elif kind < 0.8:
                start = rng.randrange(len(ways))
                for k in range(rng.randint(5, 40)):
                    wy = ways[min(len(ways) - 1, start + k)]
                    if rng.random() < 0.2:
                        members.append(("node", wy[1][0], rng.choice(["stop", "platform"])))
                    members.append(("way", wy[0], ""))
                tags = [("type", "route"), ("route", "bus"), ("ref", str(rng.randint(1, 30))),
                        ("name", "Bus %d: %s => %s" % (rng.randint(1, 30), rng.choice(CITIES), rng.choice(CITIES))),
                        ("network", "AVL"), ("public_transport:version", "2")]
            else:
                street = rng.choice(STREET_NAMES)
                start = rng.randrange(len(ways))
                members = [("way", ways[start][0], "street")]
                members += [("way", ways[min(len(ways) - 1, start + k)][0], "house") for k in range(1, rng.randint(2, 12))]
                tags = [("type", "associatedStreet"), ("name", street)]
            body = "".join('    <member type="%s" ref="%d" role="%s"/>\n' % m for m in members) + Writer.tags(tags)
            buf.append(w.head("relation", rel_id) + ">\n" + body + "  </relation>\n")
        out.write("".join(buf))
        out.write("</osm>\n")


if __name__ == "__main__":
    main()
