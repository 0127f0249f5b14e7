# Generated inputs shared by the benchmarks (sourced).

# gen_log MB PATH: an application log of about MB MiB shaped like a real
# service's (timestamps, workers, paths with ids, statuses, sizes).
gen_log() {
  python3 - "$1" "$2" <<'PY'
import random, sys
mb, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(2)
paths = ["/api/v1/orders", "/api/v1/users/%d", "/static/app.js", "/healthz", "/api/v1/cart/%d/items"]
with open(path, "w") as f:
    size, t = 0, 0
    while size < mb << 20:
        t += rng.randrange(40)
        p = rng.choice(paths)
        p = p % rng.randrange(100000) if "%d" in p else p
        line = "2024-03-%02d %02d:%02d:%02d.%03d INFO [worker-%d] GET %s status=%d bytes=%d dur_ms=%d\n" % (
            1 + t // 86400000 % 28, t // 3600000 % 24, t // 60000 % 60, t // 1000 % 60, t % 1000, rng.randrange(8),
            p, rng.choice([200, 200, 200, 304, 404, 500]), rng.randrange(90000), rng.randrange(900))
        f.write(line)
        size += len(line)
PY
}
