"""One generated line of each kind the agent benchmarks write (a web-server
log line, a CSV row, an NDJSON event), from a random.Random `r` and a Unix
time `t`; KINDS pairs each kind's name with its line maker and header."""


def log_line(r, t):
    return "%d web%02d app[%d]: GET /api/v1/items?id=%d status=%d bytes=%d in %d ms\n" % (
        t, r.randint(0, 11), r.randint(1000, 1100), r.randint(1, 99999),
        r.choice([200, 200, 200, 304, 404, 500]), r.randint(100, 90000), r.randint(1, 900))


def csv_line(r, t):
    return "%d,%d,%s,SKU-%05d,%d,%.2f,%s\n" % (r.randint(1, 10**6), t, r.choice(["eu", "us", "apac"]),
                                              r.randint(1, 5000), r.randint(1, 20), r.uniform(1, 500), r.choice("YN"))


def ndjson_line(r, t):
    return ('{"ts":%d,"user":"u%05d","event":"%s","ok":%s,"latency_ms":%d}\n' %
            (t, r.randint(1, 20000), r.choice(["click", "view", "buy", "login"]),
             r.choice(["true", "false"]), r.randint(1, 2000)))


KINDS = [("log", log_line, ""), ("csv", csv_line, "id,ts,region,sku,qty,price,flag\n"), ("ndjson", ndjson_line, "")]
