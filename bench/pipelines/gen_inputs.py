#!/usr/bin/env python3
"""Writes one generated input per kind into DIR, each about SIZE_MB
megabytes, shaped as such files are found in the wild rather than in the
form a codec likes best: metadata attributes, optional and reordered keys,
free text with commas, quotes, escapes and non-ASCII letters, wide rows,
CRLF line ends, multi-line records, a last line without its line end.

    gen_inputs.py DIR [SIZE_MB] [KIND ...]

Kinds and files (all by default):
    table    table.csv       order export: 24 columns, quoted fields with
                             commas and doubled quotes, empty cells, CRLF
    ndjson   log.ndjson      structured service log: nested objects,
                             optional keys, error objects with stack text
    vcf      calls.vcf       2,504 phased samples, full meta header,
                             indels and multi-allelic sites, long INFO
    geojson  places.geojson  FeatureCollection, one feature per line, mixed
                             geometries, sparse properties, nulls
    osm      map.osm         nodes, ways and relations with tags and all
                             metadata attributes, escaped entities
    service  service.log     application log with stack traces, thread
                             names, free text, no final line end
    dicom    mr.dcm          multi-frame 256 x 256 MR series (12 of 16
                             bits) behind a per-frame functional-group header
    ssh      ssh.log         sshd syslog
    access   access.log      web-server access log (combined format)

Deterministic: every kind has its own fixed seed.
"""
import math
import os
import random
import struct
import sys


class Sink:
    """Buffered text writer that counts bytes until it holds `want`."""

    def __init__(self, path, want):
        self.f = open(path, "wb")
        self.want = want
        self.n = 0
        self.buf = []
        self.held = 0

    def full(self):
        return self.n >= self.want

    def write(self, s):
        b = s.encode("utf-8")
        self.buf.append(b)
        self.n += len(b)
        self.held += len(b)
        if self.held > 1 << 20:
            self.flush()

    def flush(self):
        self.f.write(b"".join(self.buf))
        self.buf = []
        self.held = 0

    def close(self):
        self.flush()
        self.f.close()


FIRST = ["Anna", "Jonas", "Maria", "Luca", "Sofia", "Noah", "Emma", "Liam", "Zoë", "José", "Jürgen", "Søren",
         "Chloé", "Mateo", "Aisha", "Wei", "Yuki", "Olga", "Pavel", "Fatima", "Ingrid", "Tomás", "Léa", "Ravi"]
LAST = ["Müller", "Schmidt", "García", "Rossi", "Dubois", "Smith", "O'Brien", "Kowalski", "Nguyen", "Silva",
        "Jansen", "Novák", "Larsen", "Yamamoto", "Ivanova", "Hernández", "Björk", "Costa", "Chen", "Patel"]
CITIES = [("DE", "Berlin", "10115"), ("DE", "München", "80331"), ("FR", "Paris", "75001"), ("FR", "Lyon", "69002"),
          ("US", "New York, NY", "10001"), ("US", "Austin, TX", "73301"), ("GB", "London", "SW1A 1AA"),
          ("NL", "Amsterdam", "1012 AB"), ("IT", "Milano", "20121"), ("ES", "Sevilla", "41001"),
          ("PL", "Kraków", "31-001"), ("SE", "Göteborg", "411 01"), ("JP", "東京", "100-0001"), ("BR", "São Paulo", "01000-000")]
WORDS = ("the order was delayed because of weather please call before delivery customer asked for gift wrap "
         "leave at the door neighbour will accept parcel fragile handle with care invoice needed for company "
         "payment pending bank transfer reference missing item replaced by newer model returned unopened").split()
AGENTS = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36",
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_3) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.3 Safari/605.1.15",
          "Mozilla/5.0 (X11; Linux x86_64; rv:123.0) Gecko/20100101 Firefox/123.0",
          "Mozilla/5.0 (iPhone; CPU iPhone OS 17_3 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
          "curl/8.5.0", "python-requests/2.31.0", "Go-http-client/1.1",
          "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"]


def sentence(r, lo=3, hi=14):
    words = [r.choice(WORDS) for _ in range(r.randint(lo, hi))]
    s = " ".join(words)
    if r.random() < .3:
        s = s.replace(" ", ", ", 1)
    return s[0].upper() + s[1:] + r.choice([".", ".", "!", "?", " :)", ""])


def csv_cell(v):
    v = str(v)
    if any(c in v for c in ",\"\r\n"):
        return '"' + v.replace('"', '""') + '"'
    return v


def iso(t, frac=True):
    d, s = divmod(int(t), 86400)
    ms = int((t - int(t)) * 1000)
    base = "2026-%02d-%02dT%02d:%02d:%02d" % (3 + d // 28 % 9, 1 + d % 28, s // 3600, s // 60 % 60, s % 60)
    return base + (".%03dZ" % ms if frac else "Z")


def gen_table(path, want):
    r = random.Random(13)
    out = Sink(path, want)
    cols = ["order_id", "created_at", "customer_id", "customer_name", "email", "country", "city", "postal_code",
            "sku", "product", "category", "quantity", "unit_price", "discount", "tax_rate", "total", "currency",
            "payment", "status", "shipped_at", "tracking", "notes", "rating", "user_agent"]
    out.write(",".join(cols) + "\r\n")
    products = [("Espresso machine, stainless", "kitchen", 249.0), ('Monitor 27" 4K', "electronics", 329.9),
                ("USB-C cable (2 m)", "electronics", 9.99), ("Running shoes", "sport", 89.95),
                ("Yoga mat", "sport", 24.5), ("Pizza stone 12\"", "kitchen", 34.0), ("Desk lamp", "home", 45.0),
                ("Notebook, A5, dotted", "office", 6.49), ("Backpack 30 l", "outdoor", 79.0),
                ("Tea set, 6 cups", "kitchen", 59.9), ("Headphones", "electronics", 149.0)]
    oid = 100000
    t = 1_700_000_000.0
    while not out.full():
        oid += r.randint(1, 3)
        t += r.expovariate(1 / 40)
        first, last = r.choice(FIRST), r.choice(LAST)
        country, city, postal = r.choice(CITIES)
        name, cat, price = r.choice(products)
        q = r.choice([1, 1, 1, 1, 2, 2, 3, 5, 10])
        disc = "" if r.random() < .7 else "%.2f" % (r.choice([5, 10, 15, 20]) / 100)
        tax = {"DE": 0.19, "FR": 0.2, "US": 0.0725, "GB": 0.2, "NL": 0.21, "IT": 0.22, "ES": 0.21, "PL": 0.23,
               "SE": 0.25, "JP": 0.1, "BR": 0.17}[country]
        total = q * price * (1 - (float(disc) if disc else 0)) * (1 + tax)
        status = r.choice(["shipped", "shipped", "shipped", "delivered", "delivered", "pending", "cancelled", "returned"])
        shipped = iso(t + r.randint(3600, 400000), False).replace("T", " ").rstrip("Z") if status in (
            "shipped", "delivered", "returned") else ""
        row = [oid, iso(t, False), "C%07d" % r.randint(1, 400000),
               (last + ", " + first) if r.random() < .5 else first + " " + last,
               ("%s.%s%d@%s" % (first, last, r.randint(1, 99), r.choice(["gmail.com", "web.de", "outlook.com", "acme.io"])))
               .lower().replace("'", ""),
               country, city, postal, "SKU-%05d-%s" % (r.randint(1, 30000), r.choice("ABCDEFGH")), name, cat, q,
               "%.2f" % price, disc, "%g" % tax, "%.2f" % total, "USD" if country == "US" else "EUR",
               r.choice(["card", "card", "paypal", "invoice", "klarna", "bank transfer"]), status, shipped,
               ("1Z%010d" % r.randint(0, 10**10 - 1)) if shipped else "",
               sentence(r) if r.random() < .15 else "", str(r.randint(1, 5)) if r.random() < .25 else "",
               r.choice(AGENTS)]
        out.write(",".join(csv_cell(v) for v in row) + "\r\n")
    out.close()


LOGGERS = ["com.acme.orders.OrderService", "com.acme.orders.web.OrderController", "com.acme.billing.InvoiceJob",
           "com.acme.auth.TokenFilter", "org.hibernate.engine.jdbc.spi.SqlExceptionHelper", "com.acme.search.Indexer",
           "io.netty.channel.DefaultChannelPipeline", "com.acme.cart.CartRepository"]
PATHS = ["/api/v1/orders", "/api/v1/orders/{id}", "/api/v1/cart", "/api/v2/search", "/health", "/api/v1/users/me",
         "/api/v1/invoices/{id}/pdf", "/static/app.8f3a1c.js", "/login"]
EXC = [("java.lang.IllegalStateException", "Order {id} is already closed"),
       ("org.springframework.dao.DataIntegrityViolationException", "could not execute statement; constraint [uk_order_ref]"),
       ("java.net.SocketTimeoutException", "Read timed out after 30000 ms"),
       ("java.lang.NullPointerException", "Cannot invoke \"String.length()\" because \"ref\" is null")]


def stack(r, exc, msg):
    lines = ["%s: %s" % (exc, msg)]
    for _ in range(r.randint(4, 12)):
        cls = r.choice(LOGGERS)
        lines.append("\tat %s.%s(%s.java:%d)" % (cls, r.choice(["handle", "apply", "doFilter", "invoke", "run", "save"]),
                                              cls.rsplit(".", 1)[1], r.randint(20, 900)))
    lines.append("\t... %d common frames omitted" % r.randint(10, 80))
    return lines


def json_str(s):
    out = []
    for c in s:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def gen_ndjson(path, want):
    r = random.Random(15)
    out = Sink(path, want)
    t = 1_772_500_000.0
    hosts = ["orders-7f9c4d-%s" % "".join(r.choice("abcdefghjkmnpqrstvwxz23456789") for _ in range(5)) for _ in range(6)]
    while not out.full():
        t += r.expovariate(1 / 0.02)
        level = r.choices(["INFO", "DEBUG", "WARN", "ERROR"], [70, 15, 10, 5])[0]
        oid = r.randint(1, 10**7)
        parts = [("@timestamp", json_str(iso(t))), ("level", json_str(level)),
                 ("logger", json_str(r.choice(LOGGERS))),
                 ("thread", json_str("http-nio-8080-exec-%d" % r.randint(1, 200) if r.random() < .8 else "scheduling-1"))]
        kind = r.random()
        if kind < .5:
            method = r.choice(["GET", "GET", "GET", "POST", "PUT", "DELETE"])
            p = r.choice(PATHS).replace("{id}", str(oid))
            status = r.choices([200, 201, 204, 304, 400, 401, 404, 500, 503], [60, 8, 5, 5, 5, 4, 6, 4, 3])[0]
            msg = "%s %s -> %d" % (method, p, status)
        elif kind < .8:
            msg = r.choice(["Order %d created for customer c-%d (%d items, total %.2f EUR)",
                            "Reserved stock for order %d in warehouse w-%d (%d lines, %.2f kg)",
                            "Payment for order %d captured via psp-%d (attempt %d, fee %.2f)"]) % (
                oid, r.randint(1, 90000), r.randint(1, 9), r.random() * 400)
        else:
            msg = sentence(r, 6, 20)
            if r.random() < .1:
                msg += " — Kunde „%s“ informiert" % r.choice(LAST)
        parts.append(("message", json_str(msg)))
        parts += [("service", '"orders"'), ("env", '"prod"'), ("host", json_str(r.choice(hosts)))]
        if r.random() < .9:
            parts.append(("trace_id", json_str("%032x" % r.getrandbits(128))))
            parts.append(("span_id", json_str("%016x" % r.getrandbits(64))))
        if kind < .5:
            http = [("method", json_str(method)), ("path", json_str(p)), ("status", str(status)),
                    ("duration_ms", "%.3f" % r.lognormvariate(2.5, 1)), ("bytes", str(r.randint(0, 90000)))]
            if r.random() < .7:
                http.append(("user_agent", json_str(r.choice(AGENTS))))
            if r.random() < .3:
                http.append(("query", json_str("page=%d&size=%d" % (r.randint(1, 40), r.choice([20, 50, 100])))))
            parts.append(("http", "{" + ",".join('"%s":%s' % kv for kv in http) + "}"))
        if r.random() < .4:
            roles = r.sample(["buyer", "admin", "support", "seller"], r.randint(1, 2))
            parts.append(("user", '{"id":"u-%d","roles":[%s],"verified":%s}' % (
                r.randint(1, 500000), ",".join('"%s"' % x for x in roles), r.choice(["true", "false"]))))
        if level == "ERROR":
            exc, m = r.choice(EXC)
            m = m.replace("{id}", str(oid))
            parts.append(("error", '{"kind":%s,"message":%s,"stack":%s}' % (
                json_str(exc), json_str(m), json_str("\n".join(stack(r, exc, m))))))
        if r.random() < .05:
            parts.append(("retry", "null" if r.random() < .5 else str(r.randint(1, 5))))
        if r.random() < .1:  # another logger writes its keys in another order
            parts[0], parts[1] = parts[1], parts[0]
        out.write("{" + ",".join('"%s":%s' % kv for kv in parts) + "}\n")
    out.close()


def gen_vcf(path, want, samples=2504):
    r = random.Random(14)
    out = Sink(path, want)
    head = ["##fileformat=VCFv4.1", "##FILTER=<ID=PASS,Description=\"All filters passed\">",
            "##fileDate=20150218", "##reference=ftp://ftp.1000genomes.ebi.ac.uk/vol1/ftp/technical/reference/phase2_reference_assembly_sequence/hs37d5.fa.gz",
            "##source=1000GenomesPhase3Pipeline"]
    head += ["##contig=<ID=%s,assembly=b37,length=%d>" % (c, n) for c, n in
             [("1", 249250621), ("2", 243199373), ("20", 63025520), ("21", 48129895), ("22", 51304566), ("X", 155270560)]]
    head += ["##ALT=<ID=CN%d,Description=\"Copy number allele: %d copies\">" % (i, i) for i in range(0, 6)]
    infos = [("CIEND", "2", "Integer", "Confidence interval around END for imprecise variants"),
             ("CIPOS", "2", "Integer", "Confidence interval around POS for imprecise variants"),
             ("END", "1", "Integer", "End position of the variant described in this record"),
             ("AC", "A", "Integer", "Total number of alternate alleles in called genotypes"),
             ("AF", "A", "Float", "Estimated allele frequency in the range (0,1)"),
             ("NS", "1", "Integer", "Number of samples with data"),
             ("AN", "1", "Integer", "Total number of alleles in called genotypes"),
             ("EAS_AF", "A", "Float", "Allele frequency in the EAS populations calculated from AC and AN, in the range (0,1)"),
             ("EUR_AF", "A", "Float", "Allele frequency in the EUR populations calculated from AC and AN, in the range (0,1)"),
             ("AFR_AF", "A", "Float", "Allele frequency in the AFR populations calculated from AC and AN, in the range (0,1)"),
             ("AMR_AF", "A", "Float", "Allele frequency in the AMR populations calculated from AC and AN, in the range (0,1)"),
             ("SAS_AF", "A", "Float", "Allele frequency in the SAS populations calculated from AC and AN, in the range (0,1)"),
             ("DP", "1", "Integer", "Total read depth; only low coverage data were counted towards the DP, exome data were not used"),
             ("AA", "1", "String", "Ancestral Allele. Format: AA|REF|ALT|IndelType."),
             ("VT", ".", "String", "indicates what type of variant the line represents"),
             ("EX_TARGET", "0", "Flag", "indicates whether a variant is within the exon pull down target boundaries"),
             ("MULTI_ALLELIC", "0", "Flag", "indicates whether a site is multi-allelic")]
    head += ["##INFO=<ID=%s,Number=%s,Type=%s,Description=\"%s\">" % i for i in infos]
    head.append("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">")
    pops = ["HG%05d" % i if i % 3 else "NA%05d" % i for i in range(96, 96 + samples)]
    head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(pops))
    out.write("\n".join(head) + "\n")
    pos = 16050075
    bases = "ACGT"
    while not out.full():
        pos += int(r.expovariate(1 / 180)) + 1
        ref = r.choice(bases)
        kind = r.random()
        if kind < .85:
            alts = [r.choice([b for b in bases if b != ref])]
            vt = "SNP"
        elif kind < .95:
            alts = [ref + "".join(r.choice(bases) for _ in range(r.randint(1, 6)))] if r.random() < .5 else [ref]
            if alts == [ref]:
                ref = ref + "".join(r.choice(bases) for _ in range(r.randint(1, 8)))
                alts = [ref[0]]
            vt = "INDEL"
        else:
            alts = r.sample([b for b in bases if b != ref], 2)
            vt = "SNP"
        # Allele frequencies: most sites rare, a few common.
        afs = [min(.99, r.betavariate(.12, 3)) for _ in alts]
        if sum(afs) > .98:
            afs = [a / (sum(afs) + .05) for a in afs]
        gts = []
        ac = [0] * len(alts)
        for _ in range(samples):
            pair = []
            for _h in range(2):
                x = r.random()
                allele = 0
                acc = 0.0
                for k, a in enumerate(afs):
                    acc += a
                    if x < acc:
                        allele = k + 1
                        break
                pair.append(allele)
                if allele:
                    ac[allele - 1] += 1
            gts.append("%d|%d" % (pair[0], pair[1]))
        an = 2 * samples
        info = ["AC=" + ",".join(map(str, ac)), "AF=" + ",".join("%.4g" % (c / an) for c in ac), "AN=%d" % an,
                "NS=%d" % samples, "DP=%d" % r.randint(8000, 30000)]
        for pop in ("EAS_AF", "AMR_AF", "AFR_AF", "EUR_AF", "SAS_AF"):
            info.append(pop + "=" + ",".join("%.4g" % min(1, max(0, c / an * r.uniform(0, 2.5))) for c in ac))
        info.append("AA=%s|||" % (ref[0].lower() if r.random() < .8 else "."))
        info.append("VT=" + vt)
        if len(alts) > 1:
            info.append("MULTI_ALLELIC")
        if r.random() < .03:
            info.append("EX_TARGET")
        rid = "rs%d" % r.randint(100000, 900000000) if r.random() < .6 else "."
        qual = "100" if r.random() < .97 else "."
        out.write("22\t%d\t%s\t%s\t%s\t%s\tPASS\t%s\tGT\t%s\n" % (pos, rid, ref, ",".join(alts), qual, ";".join(info),
                                                                  "\t".join(gts)))
    out.close()


def coord(x, y):
    return "[ %.7f, %.7f ]" % (x, y)


def gen_geojson(path, want):
    r = random.Random(17)
    out = Sink(path, want)
    out.write('{\n"type": "FeatureCollection",\n"name": "places",\n'
              '"crs": { "type": "name", "properties": { "name": "urn:ogc:def:crs:OGC:1.3:CRS84" } },\n'
              '"features": [\n')
    kinds = [("place", "village"), ("place", "town"), ("amenity", "restaurant"), ("amenity", "school"),
             ("highway", "residential"), ("highway", "track"), ("waterway", "stream"), ("building", "yes"),
             ("landuse", "farmland"), ("natural", "wood")]
    first = True
    fid = 0
    while not out.full():
        fid += 1
        key, val = r.choice(kinds)
        props = [("osm_id", str(r.randint(10**6, 10**10))), ("osm_type", json_str(r.choice(["node", "way", "relation"]))),
                 (key, json_str(val))]
        name = None
        if r.random() < .7:
            name = r.choice(["Am Mühlbach", "Rue de l'Église", "Hauptstraße", "Via Roma", "Old Mill \"The Crown\"",
                             "Kościuszki", "Sankt Peter", "Los Álamos", "Birkenweg"]) + (" %d" % r.randint(1, 40) if r.random() < .3 else "")
        props.append(("name", json_str(name) if name else "null"))
        if key == "place":
            props.append(("population", str(r.randint(50, 90000)) if r.random() < .6 else "null"))
        if r.random() < .3:
            props.append(("wikidata", json_str("Q%d" % r.randint(1000, 9 * 10**7))))
        if r.random() < .2:
            props.append(("ele", "%.1f" % r.uniform(100, 2800)))
        if key == "amenity" and r.random() < .5:
            props.append(("opening_hours", json_str("Mo-Fr 08:00-18:00; Sa 09:00-13:00")))
        if key == "highway":
            props.append(("surface", json_str(r.choice(["asphalt", "gravel", "paving_stones"]))))
            props.append(("maxspeed", json_str(r.choice(["30", "50", "70", "none"])) if r.random() < .5 else "null"))
        x, y = 9 + 4 * r.random(), 47 + 3 * r.random()
        g = r.random()
        if g < .55:
            geom = '{ "type": "Point", "coordinates": %s }' % coord(x, y)
        elif g < .85:
            pts = []
            for _ in range(r.randint(4, 60)):
                x += r.gauss(0, .0008)
                y += r.gauss(0, .0008)
                pts.append(coord(x, y))
            geom = '{ "type": "LineString", "coordinates": [ %s ] }' % ", ".join(pts)
        else:
            n = r.randint(5, 120)
            rad = r.uniform(.0002, .004)
            ring = [coord(x + rad * math.cos(2 * math.pi * i / n) * r.uniform(.8, 1.2),
                          y + rad * math.sin(2 * math.pi * i / n) * r.uniform(.8, 1.2)) for i in range(n)]
            ring.append(ring[0])
            geom = '{ "type": "Polygon", "coordinates": [ [ %s ] ] }' % ", ".join(ring)
        feat = '{ "type": "Feature", "properties": { %s }, "geometry": %s }' % (
            ", ".join('"%s": %s' % kv for kv in props), geom)
        out.write(("" if first else ",\n") + feat)
        first = False
    out.write("\n]\n}\n")
    out.close()


def xml_attr(s):
    return s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


def gen_osm(path, want):
    r = random.Random(16)
    out = Sink(path, want)
    out.write("<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"osmium/1.14.0\">\n"
              "  <bounds minlat=\"47.2701\" minlon=\"10.1777\" maxlat=\"48.5001\" maxlon=\"12.9997\"/>\n")
    users = [(r.randint(1, 20_000_000), u) for u in
             ["mapper_de", "Hans Müller", "OSM Bot", "geo&data", "b-jazz-bot", "Кирилл", "trail \"runner\"", "woodpeck_fixbot",
              "Heinz_V", "streetcomplete-user", "Ana Martínez", "qwerty1234"]]
    node_tags = [("highway", ["bus_stop", "crossing", "traffic_signals", "street_lamp"]),
                 ("amenity", ["bench", "waste_basket", "restaurant", "parking"]), ("natural", ["tree"]),
                 ("barrier", ["gate", "bollard"])]
    names = ["Bäckerei Schmidt", "Zur Post", "Café & Bar \"Eck\"", "Dorfplatz", "Kirchweg", "Am Anger", "Hofladen <Bio>"]
    nid, wid, relid = 240_000_000, 22_000_000, 1_200_000
    nodes = []
    t = 1_600_000_000

    def meta(r):
        uid, user = r.choice(users)
        ts = t + r.randint(0, 150_000_000)
        d, s = divmod(ts - 1_600_000_000, 86400)
        stamp = "%04d-%02d-%02dT%02d:%02d:%02dZ" % (2020 + d // 336, 1 + d // 28 % 12, 1 + d % 28, s // 3600, s // 60 % 60, s % 60)
        return 'version="%d" timestamp="%s" uid="%d" user="%s" changeset="%d"' % (
            r.choice([1, 1, 1, 2, 2, 3, 4, 7, 12]), stamp, uid, xml_attr(user), r.randint(10_000_000, 140_000_000))

    phase = 0
    lat, lon = 47.9, 11.5
    while not out.full():
        phase += 1
        p = r.random()
        if p < .72 or len(nodes) < 50:
            nid += r.choice([1, 1, 1, 2, 3, 17, 1000])
            lat += r.gauss(0, .002)
            lon += r.gauss(0, .002)
            nodes.append(nid)
            head = '  <node id="%d" %s lat="%.7f" lon="%.7f"' % (nid, meta(r), lat, lon)
            if r.random() < .12:
                k, vs = r.choice(node_tags)
                tags = [(k, r.choice(vs))]
                if r.random() < .4:
                    tags.append(("name", r.choice(names)))
                if r.random() < .2:
                    tags.append(("source", "survey;bing"))
                out.write(head + ">\n" + "".join('    <tag k="%s" v="%s"/>\n' % (a, xml_attr(b)) for a, b in tags) + "  </node>\n")
            else:
                out.write(head + "/>\n")
        elif p < .97:
            wid += r.randint(1, 40)
            s = r.randrange(max(1, len(nodes) - 400), len(nodes))
            refs = nodes[s:s + r.randint(2, 40)]
            tags = [("highway", r.choice(["residential", "service", "footway", "track", "unclassified"]))] if r.random() < .6 else \
                [("building", r.choice(["yes", "house", "garage"]))]
            if r.random() < .5:
                tags.append(("name", r.choice(names)))
            if r.random() < .3:
                tags.append(("surface", r.choice(["asphalt", "gravel", "paving_stones"])))
            if r.random() < .1:
                tags.append(("note", "check \"access\" & width <2m> on site"))
            out.write('  <way id="%d" %s>\n%s%s  </way>\n' % (
                wid, meta(r), "".join('    <nd ref="%d"/>\n' % n for n in refs),
                "".join('    <tag k="%s" v="%s"/>\n' % (a, xml_attr(b)) for a, b in tags)))
        else:
            relid += r.randint(1, 100)
            members = "".join('    <member type="%s" ref="%d" role="%s"/>\n' % (
                r.choice(["way", "way", "node"]), r.randint(10**6, wid), r.choice(["", "outer", "inner", "stop", "platform"]))
                for _ in range(r.randint(2, 30)))
            out.write('  <relation id="%d" %s>\n%s    <tag k="type" v="%s"/>\n    <tag k="name" v="%s"/>\n  </relation>\n' % (
                relid, meta(r), members, r.choice(["multipolygon", "route", "restriction"]), xml_attr(r.choice(names))))
    out.write("</osm>\n")
    out.close()


def gen_service(path, want):
    r = random.Random(18)
    out = Sink(path, want)
    t = 1_772_500_000.0
    threads = ["main", "scheduling-1", "kafka-consumer-2"] + ["nio-8080-exec-%d" % i for i in range(1, 11)]
    short = {l: ".".join(p[0] for p in l.split(".")[:-1]) + "." + l.rsplit(".", 1)[1] for l in LOGGERS}
    pending = None
    while not out.full():
        t += r.expovariate(1 / 0.4)
        level = r.choices(["INFO", "DEBUG", "WARN", "ERROR"], [70, 12, 12, 6])[0]
        lg = r.choice(LOGGERS)
        oid = r.randint(1, 10**6)
        msgs = {"INFO": ["Order %d accepted (items=%d, total=%.2f)" % (oid, r.randint(1, 9), r.random() * 300),
                         "Completed initialization in %d ms" % r.randint(1, 900),
                         "HikariPool-1 - Start completed.",
                         "Processed batch %d: %d records in %.1fs" % (oid, r.randint(1, 5000), r.random() * 30)],
                "DEBUG": ["Cache miss for key order:%d" % oid, "select o1_0.id,o1_0.ref from orders o1_0 where o1_0.id=?"],
                "WARN": ["HikariPool-1 - Connection is not available, request timed out after %dms." % r.randint(1000, 30000),
                         "Retrying request to %s (attempt %d/5)" % (r.choice(PATHS).replace("{id}", str(oid)), r.randint(1, 5)),
                         sentence(r, 5, 16)],
                "ERROR": ["Failed to process order %d" % oid, "Unexpected error while handling request"]}
        line = "%s %5s %d --- [%15s] %-40s : %s" % (
            iso(t).replace("T", " ").rstrip("Z"), level, 4242, r.choice(threads)[-15:], short[lg][-40:],
            r.choice(msgs[level]))
        out.write(line + "\n")
        if level == "ERROR" and r.random() < .7:
            exc, m = r.choice(EXC)
            out.write("\n".join(stack(r, exc, m.replace("{id}", str(oid)))) + "\n")
            if r.random() < .3:
                exc2, m2 = r.choice(EXC)
                out.write("Caused by: " + "\n".join(stack(r, exc2, m2.replace("{id}", str(oid)))) + "\n")
        pending = line
    out.close()
    # The last line of a log still being written has no line end.
    with open(path, "rb+") as f:
        f.seek(-1, os.SEEK_END)
        if f.read(1) == b"\n" and pending is not None:
            f.seek(-1, os.SEEK_END)
            f.truncate()


def dcm_el(group, elem, vr, value):
    """One explicit-VR little-endian data element."""
    if isinstance(value, str):
        value = value.encode("ascii")
        if len(value) % 2:
            value += b"\0" if vr == "UI" else b" "
    head = struct.pack("<HH", group, elem) + vr.encode()
    if vr in ("OB", "OW", "SQ", "UN", "UT", "UC"):
        return head + b"\0\0" + struct.pack("<I", len(value)) + value
    return head + struct.pack("<H", len(value)) + value


def dcm_seq(group, elem, items):
    """A sequence of undefined length holding items of undefined length."""
    body = b"".join(struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + it + struct.pack("<HHI", 0xFFFE, 0xE00D, 0)
                    for it in items)
    return struct.pack("<HH", group, elem) + b"SQ\0\0" + struct.pack("<I", 0xFFFFFFFF) + body + \
        struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)


def mr_frame(r, rows, cols, z, frames):
    """One MR slice: a head ellipse with tissue classes, a smooth bias
    field and Rician-like noise; 12 bits stored."""
    out = bytearray(rows * cols * 2)
    cz = (z - frames / 2) / frames
    i = 0
    for y in range(rows):
        for x in range(cols):
            dx, dy = (x - cols / 2) / (0.40 * cols), (y - rows / 2) / (0.47 * rows)
            d = dx * dx + dy * dy + cz * cz
            if d > 1:
                v = abs(r.gauss(0, 9))
            else:
                v = 180 if d > .85 else 620 + 240 * math.cos(6 * dx) * math.sin(5 * dy + z * .1)
                if (dx * dx) / .05 + (dy * dy) / .2 < 1:
                    v = 1500 + 60 * math.sin(x * .2)
                v *= 1 + .25 * (y / rows)  # coil sensitivity
                v += r.gauss(0, 18)
            v = int(max(0, min(4095, v)))
            out[i] = v & 255
            out[i + 1] = v >> 8
            i += 2
    return bytes(out)


def gen_dicom(path, want):
    r = random.Random(19)
    rows = cols = 256
    frames = max(1, want // (rows * cols * 2))
    sop = "1.3.12.2.1107.5.2.43.166043.%d" % r.randint(10**14, 10**15)
    meta = dcm_el(0x0002, 0x0001, "OB", b"\0\1") + dcm_el(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.4.1") + \
        dcm_el(0x0002, 0x0003, "UI", sop) + dcm_el(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1") + \
        dcm_el(0x0002, 0x0012, "UI", "1.2.276.0.7230010.3.0.3.6.7") + dcm_el(0x0002, 0x0013, "SH", "OFFIS_DCMTK_367")
    meta = dcm_el(0x0002, 0x0000, "UL", struct.pack("<I", len(meta))) + meta
    ds = b"".join([
        dcm_el(0x0008, 0x0005, "CS", "ISO_IR 100"), dcm_el(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\NONE"),
        dcm_el(0x0008, 0x0012, "DA", "20260303"), dcm_el(0x0008, 0x0013, "TM", "101523.512000"),
        dcm_el(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.4.1"), dcm_el(0x0008, 0x0018, "UI", sop),
        dcm_el(0x0008, 0x0020, "DA", "20260303"), dcm_el(0x0008, 0x0060, "CS", "MR"),
        dcm_el(0x0008, 0x0070, "LO", "SIEMENS"), dcm_el(0x0008, 0x0080, "LO", "Klinikum Musterstadt"),
        dcm_el(0x0008, 0x1030, "LO", "Kopf^Routine"), dcm_el(0x0008, 0x103E, "LO", "t1_mprage_sag_p2_iso"),
        dcm_el(0x0008, 0x1090, "LO", "Skyra"), dcm_el(0x0010, 0x0010, "PN", "Mustermann^Erika"),
        dcm_el(0x0010, 0x0020, "LO", "PAT0042"), dcm_el(0x0010, 0x0030, "DA", "19640812"), dcm_el(0x0010, 0x0040, "CS", "F"),
        dcm_el(0x0018, 0x0020, "CS", "GR\\IR"), dcm_el(0x0018, 0x0050, "DS", "1"), dcm_el(0x0018, 0x0080, "DS", "2300"),
        dcm_el(0x0018, 0x0081, "DS", "2.32"), dcm_el(0x0018, 0x0087, "DS", "3"), dcm_el(0x0018, 0x1020, "LO", "syngo MR E11"),
        dcm_el(0x0020, 0x000D, "UI", sop + ".1"), dcm_el(0x0020, 0x000E, "UI", sop + ".2"),
        dcm_el(0x0020, 0x0011, "IS", "5"), dcm_el(0x0020, 0x0013, "IS", "1"),
        dcm_seq(0x5200, 0x9229, [dcm_seq(0x0028, 0x9110, [dcm_el(0x0018, 0x0050, "DS", "1") +
                                                          dcm_el(0x0028, 0x0030, "DS", "0.9765625\\0.9765625")])]),
        dcm_seq(0x5200, 0x9230, [
            dcm_seq(0x0020, 0x9113, [dcm_el(0x0020, 0x0032, "DS", "-%.6f\\-124.5\\%.6f" % (80 - z * 1.0, 120.25 - z * .013))]) +
            dcm_seq(0x0020, 0x9111, [dcm_el(0x0020, 0x9056, "SH", "1") + dcm_el(0x0020, 0x9057, "UL", struct.pack("<I", z + 1)) +
                                     dcm_el(0x0018, 0x9074, "DT", "20260303101%03d.%06d" % (z, r.randint(0, 999999)))]) +
            dcm_seq(0x0018, 0x9114, [dcm_el(0x0018, 0x9082, "FD", struct.pack("<d", 2.32))]) +
            dcm_seq(0x0028, 0x9145, [dcm_el(0x0028, 0x1050, "DS", "%d" % r.randint(500, 800)) +
                                     dcm_el(0x0028, 0x1051, "DS", "%d" % r.randint(1200, 1800))])
            for z in range(frames)]),
        dcm_el(0x0028, 0x0002, "US", struct.pack("<H", 1)), dcm_el(0x0028, 0x0004, "CS", "MONOCHROME2"),
        dcm_el(0x0028, 0x0008, "IS", str(frames)), dcm_el(0x0028, 0x0010, "US", struct.pack("<H", rows)),
        dcm_el(0x0028, 0x0011, "US", struct.pack("<H", cols)), dcm_el(0x0028, 0x0100, "US", struct.pack("<H", 16)),
        dcm_el(0x0028, 0x0101, "US", struct.pack("<H", 12)), dcm_el(0x0028, 0x0102, "US", struct.pack("<H", 11)),
        dcm_el(0x0028, 0x0103, "US", struct.pack("<H", 0)),
    ])
    pix = b"".join(mr_frame(r, rows, cols, z, frames) for z in range(frames))
    with open(path, "wb") as f:
        f.write(b"\0" * 128 + b"DICM" + meta + ds + dcm_el(0x7FE0, 0x0010, "OW", pix))


def gen_ssh(path, want):
    r = random.Random(11)
    out = Sink(path, want)
    users = "root admin deploy backup git ubuntu oracle test postgres jenkins alice mkoch".split()
    t, pid = 6 * 3600, 31200
    while not out.full():
        t += r.randint(0, 3)
        pid += r.randint(0, 2)
        ip = "%d.%d.%d.%d" % (r.randint(10, 210), r.randint(0, 255), r.randint(0, 255), r.randint(1, 254))
        port, usr, k = r.randint(1024, 65000), r.choice(users), r.random()
        if k < .3:
            m = "Failed password for invalid user %s from %s port %d ssh2" % (usr, ip, port)
        elif k < .5:
            m = "Failed password for root from %s port %d ssh2" % (ip, port)
        elif k < .6:
            m = "Invalid user %s from %s port %d" % (usr, ip, port)
        elif k < .7:
            m = "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=root" % ip
        elif k < .8:
            m = "Received disconnect from %s port %d:11: Bye Bye [preauth]" % (ip, port)
        elif k < .9:
            m = "Connection closed by %s port %d [preauth]" % (ip, port)
        elif k < .97:
            m = "Accepted publickey for deploy from %s port %d ssh2: ED25519 SHA256:%s" % (
                ip, port, "".join(r.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") for _ in range(43)))
        else:
            m = "error: kex_exchange_identification: Connection closed by remote host"
        out.write("Mar %2d %02d:%02d:%02d gw01 sshd[%d]: %s\n" % (3 + t // 86400, t // 3600 % 24, t // 60 % 60, t % 60, pid, m))
    out.close()


def gen_access(path, want):
    r = random.Random(20)
    out = Sink(path, want)
    t = 0
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    clients = ["%d.%d.%d.%d" % (r.randint(1, 223), r.randint(0, 255), r.randint(0, 255), r.randint(1, 254)) for _ in range(5000)]
    refs = ["-", "https://www.example.com/", "https://www.google.com/", "https://shop.example.com/cart?step=2"]
    while not out.full():
        t += r.randint(0, 2)
        day, s = divmod(t, 86400)
        p = r.choice(PATHS).replace("{id}", str(r.randint(1, 10**6)))
        if r.random() < .2:
            p += "?q=%s&page=%d" % (r.choice(WORDS), r.randint(1, 9))
        out.write('%s - %s [%02d/%s/2026:%02d:%02d:%02d +0100] "%s %s HTTP/%s" %d %d "%s" "%s"\n' % (
            r.choice(clients), "-" if r.random() < .9 else "u%d" % r.randint(1, 999), 1 + day % 28, months[day // 28 % 12],
            s // 3600, s // 60 % 60, s % 60, r.choice(["GET", "GET", "GET", "POST", "HEAD"]), p,
            r.choice(["1.1", "1.1", "2.0"]), r.choices([200, 304, 404, 301, 500], [80, 8, 6, 4, 2])[0],
            r.randint(0, 200000), r.choice(refs), r.choice(AGENTS)))
    out.close()


KINDS = {"table": ("table.csv", gen_table), "ndjson": ("log.ndjson", gen_ndjson), "vcf": ("calls.vcf", gen_vcf),
         "geojson": ("places.geojson", gen_geojson), "osm": ("map.osm", gen_osm), "service": ("service.log", gen_service),
         "dicom": ("mr.dcm", gen_dicom), "ssh": ("ssh.log", gen_ssh), "access": ("access.log", gen_access)}


def main(argv):
    if not argv:
        sys.exit("usage: gen_inputs.py DIR [SIZE_MB] [KIND ...]")
    out_dir = argv[0]
    size_mb = float(argv[1]) if len(argv) > 1 else 16
    kinds = argv[2:] or [k for k in KINDS if k != "access"]
    os.makedirs(out_dir, exist_ok=True)
    for k in kinds:
        name, fn = KINDS[k]
        fn(os.path.join(out_dir, name), int(size_mb * 1048576))


if __name__ == "__main__":
    main(sys.argv[1:])
