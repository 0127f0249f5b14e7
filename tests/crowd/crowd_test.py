"""A crowd that asks for the largest answer a query service gives over a
table of 300,000 rows, then leaves or reads slowly, costs the service no
more than its memory budget and leaves it as it was.

For each service (the desktop's /api/query, kz9_cloud's /sql and select,
s3_front's select), started with a budget of 128 MiB for the queries in
flight (KZ9_SERVICE_MEMORY_MB), this checks:
  - 512 clients that ask for 100,000 rows and close or reset at once: the
    service's peak resident memory (VmHWM) stays within what it held idle
    plus the budget (and 64 KiB per connection for its thread), its threads and descriptors are back to idle within
    5 s, and normal 1,000-row queries made meanwhile are answered within
    2 s (99th percentile);
  - 511 clients that ask the same and then read one byte a second, beside
    the client of the normal queries (512 connections, the most a service
    holds): the same peak and normal queries, and the service ends them all
    when they leave;
  - a client that stays gets its 100,000 rows with every match counted;
  - a query larger than the whole budget is refused with 503 in the
    service's error form, with words that say why.

Run by ctest with KZ9_BIN_DIR set: `crowd_test.py Desktop` (or Cloud,
CloudSelect, S3Front)."""
import json
import os
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROWS = 300_000
CROWD = 512
BUDGET_MB = 128
BIG = 100_000
SMALL = 1_000


def binary(name):
    return os.path.join(os.environ["KZ9_BIN_DIR"], name)


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def request_bytes(port, path, body, extra=""):
    data = json.dumps(body).encode()
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s"
            "Content-Length: %d\r\n\r\n" % (path, port, extra, len(data)))
    return head.encode() + data


def read_response(sock, deadline):
    """One whole response: (status, headers, body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head: %r" % buf)
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
    length = int(headers["content-length"])
    while len(rest) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed in the body")
        rest += chunk
    return status, headers, rest[:length]


def ask(port, raw, wait=60):
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(raw)
        return read_response(s, time.monotonic() + wait)


class Service:
    """One service program under test, with its own TMPDIR."""

    def __init__(self, argv, tmp, budget_mb, banner):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KZ9_CLOUD_")}
        env.update(TMPDIR=tmp, KZ9_SERVICE_MEMORY_MB=str(budget_mb), HOME=tmp)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.search(banner, line)
        if not m:
            self.proc.kill()
            raise RuntimeError("no banner: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.pid = self.proc.pid
        # Standard error is drained so that the service never blocks on it.
        self.errors = []
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_until(check, seconds):
    """True once check() holds, asked every 20 ms for `seconds`."""
    until = time.monotonic() + seconds
    while True:
        if check():
            return True
        if time.monotonic() >= until:
            return False
        time.sleep(0.02)


def make_table(path):
    with open(path, "w") as f:
        f.write("id,name,price\n")
        for i in range(ROWS):
            f.write("%d,name%d,%d.%02d\n" % (i, i % 1000, i % 997, i % 100))


class Crowd:
    """What every service is checked for; a subclass says how to start the
    service and how to ask it for `rows` rows."""

    PROGRAM = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kz9crowd")
        cls.tmpdir = os.path.join(cls.tmp, "tmp")
        os.mkdir(cls.tmpdir)
        cls.csv = os.path.join(cls.tmp, "t.csv")
        make_table(cls.csv)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 8192), hard), hard))
        cls.prepare()
        cls.svc = cls.start(BUDGET_MB)
        # What the service holds idle, a normal query answered (its reader
        # cache filled): every peak is measured against it.
        status, _, body = ask(cls.svc.port, cls.query(cls, cls.svc.port, SMALL))
        assert status == 200, body
        cls.idle_rss = proc_status(cls.svc.pid, "VmRSS")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def run_kz9(cls, *args):
        r = subprocess.run([binary("kz9"), *args], capture_output=True, text=True,
                           env=dict(os.environ, TMPDIR=cls.tmpdir))
        assert r.returncode == 0, r.stderr

    def big(self):
        return self.query(self.svc.port, BIG)

    def normal_latencies(self, stop, out):
        """Normal queries one after another on one kept-alive connection (a
        place among the service's connections), each timed."""
        raw = self.query(self.svc.port, SMALL)
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=60) as s:
            while not stop.is_set():
                t = time.monotonic()
                s.sendall(raw)
                status, _, body = read_response(s, t + 60)
                out.append(time.monotonic() - t)
                self.assertEqual(status, 200, body[:300])
                self.assertEqual(self.rows_of(json.loads(body)), SMALL)

    def idle(self):
        # The peak is this test's own (writing 5 to clear_refs resets it).
        with open("/proc/%d/clear_refs" % self.svc.pid, "w") as f:
            f.write("5")
        # A normal query first: what the service keeps between queries (its
        # reader cache) is part of its idle state.
        status, _, body = ask(self.svc.port, self.query(self.svc.port, SMALL))
        self.assertEqual(status, 200, body[:300])
        return threads(self.svc.pid), descriptors(self.svc.pid)

    def check_crowd(self, crowd, idle_threads, idle_fds):
        """Runs `crowd` (which makes the 512 clients and returns once they
        are gone) beside a stream of normal queries; checks the peak, the
        return to idle, and the normal queries' 99th percentile."""
        stop, took, errors = threading.Event(), [], []

        def normal():
            try:
                self.normal_latencies(stop, took)
            except Exception as e:  # reported below
                errors.append(e)

        t = threading.Thread(target=normal)
        t.start()
        try:
            wait_until(lambda: took or errors, 10)
            crowd()
        finally:
            stop.set()
            t.join()
        self.assertFalse(errors, errors[:1])
        self.assertTrue(wait_until(lambda: threads(self.svc.pid) <= idle_threads, 5),
                        "threads: %d, idle %d" % (threads(self.svc.pid), idle_threads))
        self.assertTrue(wait_until(lambda: descriptors(self.svc.pid) <= idle_fds, 5),
                        "descriptors: %d, idle %d" % (descriptors(self.svc.pid), idle_fds))
        peak = proc_status(self.svc.pid, "VmHWM")
        budget = BUDGET_MB << 20
        took.sort()
        p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
        print("%s: idle %.1f MiB, peak %.1f MiB (budget %d MiB), %d normal queries, p99 %.3f s, now %.1f MiB"
              % (self.id(), self.idle_rss / 2**20, peak / 2**20, BUDGET_MB, len(took), p99,
                 proc_status(self.svc.pid, "VmRSS") / 2**20), file=sys.stderr)
        # Each connection's thread costs its stack and a heap of its own,
        # whatever it asks: up to 64 KiB, outside the budget of the queries.
        threads_cost = CROWD * (64 << 10)
        self.assertLessEqual(peak, self.idle_rss + budget + threads_cost, "peak %d, idle %d" % (peak, self.idle_rss))
        # What the crowd made the service hold is given back (but for the
        # heaps its threads made, which the C library keeps for later ones).
        self.assertTrue(wait_until(lambda: proc_status(self.svc.pid, "VmRSS") <= self.idle_rss + threads_cost, 5),
                        "resident %d, idle %d" % (proc_status(self.svc.pid, "VmRSS"), self.idle_rss))
        self.assertGreater(len(took), 0)
        self.assertLess(p99, 2.0)

    def test_clients_that_leave_stop_their_queries(self):
        idle_threads, idle_fds = self.idle()
        raw = self.big()

        def crowd():
            socks = []
            for i in range(CROWD):
                s = socket.create_connection(("127.0.0.1", self.svc.port))
                s.sendall(raw)
                socks.append(s)
            # Half close, half reset, at once.
            for i, s in enumerate(socks):
                if i % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()

        self.check_crowd(crowd, idle_threads, idle_fds)

    def test_clients_that_read_slowly_stay_within_the_budget(self):
        idle_threads, idle_fds = self.idle()
        raw = self.big()

        def crowd():
            socks = []
            for i in range(CROWD - 1):  # with the normal client, 512
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", self.svc.port))
                s.sendall(raw)
                s.setblocking(False)
                socks.append(s)
            # One byte a second from each, for a few seconds.
            for _ in range(4):
                time.sleep(1)
                for s in socks:
                    try:
                        s.recv(1)
                    except (BlockingIOError, ConnectionError):
                        pass
            for s in socks:
                s.close()

        self.check_crowd(crowd, idle_threads, idle_fds)

    def test_a_client_that_stays_gets_every_figure(self):
        status, headers, body = ask(self.svc.port, self.big())
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(int(headers["content-length"]), len(body))
        answer = json.loads(body)
        self.assertEqual(self.rows_of(answer), BIG)
        self.assertEqual(answer["stats"]["matched"], ROWS)

    def test_a_query_past_the_whole_budget_is_refused(self):
        small = self.start(4)
        try:
            status, headers, body = ask(small.port, self.query(small.port, BIG))
            self.assertEqual(status, 503, body[:300])
            self.assertIn("the service is at its memory budget for queries in flight; try again later",
                          body.decode())
            self.check_refusal_form(headers, body)
            # A normal query still fits.
            status, _, body = ask(small.port, self.query(small.port, SMALL))
            self.assertEqual(status, 200, body[:300])
        finally:
            small.stop()


class Desktop(Crowd, unittest.TestCase):
    @classmethod
    def prepare(cls):
        cls.archive = os.path.join(cls.tmp, "t.kz9")
        cls.run_kz9("compress", "qcolumnar", "--keep-queryable", cls.csv, cls.archive)

    @classmethod
    def start(cls, budget_mb):
        return Service([binary("kz9_desktop"), "--port", "0", "--no-browser", "--outdir", cls.tmp], cls.tmpdir,
                       budget_mb, r"KZ-9 Desktop at http://127\.0\.0\.1:(\d+)")

    def query(self, port, rows):
        return request_bytes(port, "/api/query", {"path": self.archive, "where": {"id": [0, None]}, "limit": rows})

    def rows_of(self, answer):
        return answer["row_count"]

    def check_refusal_form(self, headers, body):
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body), {"error": "the service is at its memory budget for queries in flight; "
                                                     "try again later"})


class S3Front(Crowd, unittest.TestCase):
    @classmethod
    def prepare(cls):
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        cls.run_kz9("compress", "qcolumnar", "--keep-queryable", cls.csv, os.path.join(cls.root, "t.csv.kz9"))

    @classmethod
    def start(cls, budget_mb):
        cache = tempfile.mkdtemp(dir=cls.tmp)
        return Service([binary("s3_front"), "serve", cls.root, "--port", "0", "--cache", cache], cls.tmpdir,
                       budget_mb, r"at http://127\.0\.0\.1:(\d+)")

    def query(self, port, rows):
        return request_bytes(port, "/kz9/t.csv?select", {"where": {"id": [0, None]}, "limit": rows})

    def rows_of(self, answer):
        return len(answer["rows"])

    def check_refusal_form(self, headers, body):
        self.assertEqual(headers["content-type"], "application/xml")
        self.assertIn(b"<Code>SlowDown</Code>", body)


class Cloud(Crowd, unittest.TestCase):
    """kz9_cloud's /sql."""

    @classmethod
    def prepare(cls):
        cls.store = os.path.join(cls.tmp, "store")
        svc = cls.start(BUDGET_MB)
        try:
            with open(cls.csv, "rb") as f:
                data = f.read()
            head = ("PUT /kz9/t.csv HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                    % (svc.port, len(data))).encode()
            status, _, body = ask(svc.port, head + data, wait=300)
            assert status == 200, body
        finally:
            svc.stop()

    @classmethod
    def start(cls, budget_mb):
        return Service([binary("kz9_cloud"), "serve", cls.store, "--port", "0"], cls.tmpdir, budget_mb,
                       r"at http://127\.0\.0\.1:(\d+)")

    def query(self, port, rows):
        return request_bytes(port, "/sql", {"sql": "SELECT * FROM t.csv WHERE id >= 0 LIMIT %d" % rows})

    def rows_of(self, answer):
        return answer["row_count"]

    def check_refusal_form(self, headers, body):
        self.assertEqual(headers["content-type"], "application/xml")
        self.assertIn(b"<Code>SlowDown</Code>", body)


class CloudSelect(Cloud):
    """kz9_cloud's select."""

    def query(self, port, rows):
        return request_bytes(port, "/kz9/t.csv?select", {"where": {"id": [0, None]}, "limit": rows})

    def rows_of(self, answer):
        return len(answer["rows"])


if __name__ == "__main__":
    unittest.main()
