"""The gateway driven by real S3 clients on loopback: Debian's awscli,
s3cmd and boto3 (with Debian's python3), against `s3_front serve` started
with random keys. Run by ctest with KZ9_BIN_DIR set."""
import datetime
import hashlib
import http.client
import importlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

import boto3
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "s3"))
from s3_clients import S3Clients, parallel, refused_requests, scope_day_table, signed_by_hand  # noqa: E402

AWS = "/usr/bin/aws"
S3CMD = "/usr/bin/s3cmd"
_real_datetime = datetime.datetime


class Gateway:
    def __init__(self, root, access, secret):
        env = dict(os.environ, KZ9_S3_ACCESS_KEY=access, KZ9_S3_SECRET_KEY=secret)
        self.proc = subprocess.Popen(
            [os.path.join(os.environ["KZ9_BIN_DIR"], "s3_front"), "serve", root, "--port", "0",
             "--cache", os.path.join(os.path.dirname(root), "cache")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        self.banner = self.proc.stdout.readline()
        self.hint = self.proc.stdout.readline()
        m = re.search(r"at (http://127\.0\.0\.1:(\d+)) \(auth=SigV4\)", self.banner)
        if not m:
            self.proc.kill()
            raise RuntimeError("no banner: %r %r" % (self.banner, self.proc.stderr.read()))
        self.url, self.port = m.group(1), int(m.group(2))

    def stop(self):
        self.proc.send_signal(2)
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, out, err


class Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="s3clients")
        cls.root = os.path.join(cls.tmp, "data")
        os.mkdir(cls.root)
        cls.files = {}

        def put(name, data):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
            cls.files[name] = data

        put("big.bin", secrets.token_bytes(9 * 1024 * 1024 + 123))
        put("plain.txt", b"0123456789" * 10)
        put("with space.txt", b"space")
        put("plus+sign.txt", b"plus")
        put("\u00fcn\u00efcode.txt", b"unicode")
        for i in range(1100):
            put("k%04d" % i, b"%d" % i)
        put("a1", b"1")
        put("a2", b"2")
        put("a3", b"3")
        cls.access = "AK" + secrets.token_hex(8).upper()
        cls.secret = secrets.token_urlsafe(30)
        cls.gw = Gateway(cls.root, cls.access, cls.secret)
        cfg = os.path.join(cls.tmp, "aws_config")
        with open(cfg, "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n")
        cls.aws_env = dict(os.environ, AWS_CONFIG_FILE=cfg, AWS_SHARED_CREDENTIALS_FILE=os.devnull,
                           AWS_ACCESS_KEY_ID=cls.access, AWS_SECRET_ACCESS_KEY=cls.secret,
                           AWS_EC2_METADATA_DISABLED="true", AWS_PAGER="")
        s3cfg = os.path.join(cls.tmp, "s3cfg")
        with open(s3cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\n"
                    "host_bucket = 127.0.0.1:%d\nuse_https = False\nsignature_v2 = False\n"
                    "bucket_location = us-east-1\n" % (cls.access, cls.secret, cls.gw.port, cls.gw.port))
        cls.s3cfg = s3cfg

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.gw.stop()
        assert code == 0 and out.endswith("stopped\n"), (code, out, err)
        assert cls.secret not in out + err + cls.gw.banner + cls.gw.hint
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- awscli ----
    def aws(self, *args, check=True):
        r = subprocess.run([AWS, "--endpoint-url", self.gw.url, *args], env=self.aws_env,
                           capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_awscli_lists_copies_and_reads(self):
        listing = self.aws("s3", "ls", "s3://kz9/").stdout
        self.assertEqual(len(listing.splitlines()), len(self.files))  # past 1000 keys
        self.assertIn("big.bin", listing)
        out = os.path.join(self.tmp, "big.copy")
        self.aws("s3", "cp", "s3://kz9/big.bin", out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.files["big.bin"])
        page = json.loads(self.aws("s3api", "list-objects-v2", "--bucket", "kz9", "--prefix", "a",
                                   "--max-keys", "2").stdout)
        self.assertEqual([c["Key"] for c in page["Contents"]], ["a1", "a2"])
        every = json.loads(self.aws("s3api", "list-objects-v2", "--bucket", "kz9").stdout)
        self.assertEqual(len(every["Contents"]), len(self.files))
        part = os.path.join(self.tmp, "part")
        got = json.loads(self.aws("s3api", "get-object", "--bucket", "kz9", "--key", "big.bin",
                                  "--range", "bytes=0-99", part).stdout)
        self.assertEqual(got["ContentRange"], "bytes 0-99/%d" % len(self.files["big.bin"]))
        with open(part, "rb") as f:
            self.assertEqual(f.read(), self.files["big.bin"][:100])
        head = json.loads(self.aws("s3api", "head-object", "--bucket", "kz9", "--key", "plain.txt").stdout)
        self.assertEqual(head["ContentLength"], 100)
        self.assertEqual(head["ETag"], '"%s"' % hashlib.md5(self.files["plain.txt"]).hexdigest())
        loc = json.loads(self.aws("s3api", "get-bucket-location", "--bucket", "kz9").stdout)
        self.assertIn(loc.get("LocationConstraint"), ("us-east-1", None))

    def test_awscli_presigned_url_and_upload_are_refused(self):
        url = self.aws("s3", "presign", "s3://kz9/plain.txt").stdout.strip()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout, "403")
        src = os.path.join(self.tmp, "up.txt")
        with open(src, "w") as f:
            f.write("x")
        up = self.aws("s3", "cp", src, "s3://kz9/up.txt", check=False)
        self.assertNotEqual(up.returncode, 0)
        self.assertIn("MethodNotAllowed", up.stderr)

    # ---- s3cmd ----
    def s3cmd(self, *args, check=True):
        r = subprocess.run([S3CMD, "-c", self.s3cfg, "--no-ssl", *args], capture_output=True, text=True,
                           timeout=120)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_s3cmd_lists_gets_and_is_refused_a_put(self):
        listing = self.s3cmd("ls", "s3://kz9").stdout
        self.assertEqual(len(listing.splitlines()), len(self.files))
        out = os.path.join(self.tmp, "s3cmd.get")
        self.s3cmd("get", "--force", "s3://kz9/plain.txt", out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.files["plain.txt"])
        info = self.s3cmd("info", "s3://kz9/plain.txt", check=False)
        self.assertIn("100", info.stdout, info.stderr)
        src = os.path.join(self.tmp, "s3cmd.put")
        with open(src, "w") as f:
            f.write("x")
        put = self.s3cmd("put", src, "s3://kz9/s3cmd.put", check=False)
        self.assertNotEqual(put.returncode, 0)
        self.assertIn("405", put.stdout + put.stderr)

    # ---- boto3 ----
    def client(self, secret=None):
        return boto3.session.Session().client(
            "s3", endpoint_url=self.gw.url, aws_access_key_id=self.access,
            aws_secret_access_key=secret or self.secret, region_name="us-east-1",
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    def with_clock_offset(self, seconds, fn):
        class Shifted(_real_datetime):
            @classmethod
            def utcnow(cls):
                return _real_datetime.utcnow() + datetime.timedelta(seconds=seconds)
        # boto3 signs with the CRT signer when awscrt is installed (as
        # Debian's awscli brings it), else with botocore's own.
        modules = [botocore.auth]
        try:
            modules.append(importlib.import_module("botocore.crt.auth"))
        except ImportError:
            pass
        saved = [m.datetime for m in modules]
        for m in modules:
            m.datetime = types.SimpleNamespace(datetime=Shifted, timedelta=datetime.timedelta,
                                               timezone=datetime.timezone)
        try:
            return fn()
        finally:
            for m, d in zip(modules, saved):
                m.datetime = d

    def denied_reason(self, fn):
        with self.assertRaises(ClientError) as cm:
            fn()
        self.assertEqual(cm.exception.response["Error"]["Code"], "AccessDenied")
        return cm.exception.response["Error"].get("Message", "")

    def test_boto3_keys_with_space_plus_and_unicode(self):
        s3 = self.client()
        for key in ("with space.txt", "plus+sign.txt", "\u00fcn\u00efcode.txt"):
            self.assertEqual(s3.get_object(Bucket="kz9", Key=key)["Body"].read(), self.files[key], key)

    def test_boto3_clock_skew_wrong_secret_and_upper_case_signature(self):
        s3 = self.client()
        # The signed time is whole seconds and the server's clock is not, so
        # both sides keep a margin from the 900 s limit (the exact edge is
        # checked with a fixed clock in the signature unit tests).
        self.with_clock_offset(-880, lambda: s3.head_object(Bucket="kz9", Key="plain.txt"))
        with self.assertRaises(ClientError) as cm:  # HEAD: the status alone, no body
            self.with_clock_offset(905, lambda: s3.head_object(Bucket="kz9", Key="plain.txt"))
        self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 403)
        reason = self.denied_reason(lambda: self.with_clock_offset(
            -905, lambda: s3.get_object(Bucket="kz9", Key="plain.txt")))
        self.assertEqual(reason, "request time too far from server time")
        self.assertEqual(self.denied_reason(
            lambda: self.client("wrong").get_object(Bucket="kz9", Key="plain.txt")), "signature mismatch")

        def upper(request, **kwargs):
            auth = request.headers["Authorization"]
            if isinstance(auth, bytes):
                auth = auth.decode()
            head, sig = auth.rsplit("Signature=", 1)
            request.headers["Authorization"] = head + "Signature=" + sig.upper()
        s3u = self.client()
        s3u.meta.events.register("before-send.s3.GetObject", upper)
        self.assertEqual(self.denied_reason(lambda: s3u.get_object(Bucket="kz9", Key="plain.txt")),
                         "signature mismatch")

    def test_a_signing_key_holds_for_the_day_of_its_scope_only(self):
        self.assertEqual(scope_day_table(lambda when, day: signed_by_hand(
            self.gw.port, self.access, self.secret, "GET", "/kz9/plain.txt", when, day)), [])

    def raw(self, method, target, headers, body=b"", sign_body=None, send_lines=None):
        """Signs with botocore's S3SigV4Auth, then sends over http.client;
        `send_lines` replaces the header lines sent."""
        req = AWSRequest(method=method, url=self.gw.url + target, data=sign_body if sign_body is not None else body)
        for k, v in headers:
            req.headers[k] = v
        botocore.auth.S3SigV4Auth(Credentials(self.access, self.secret), "s3", "us-east-1").add_auth(req)
        conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=30)
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", "127.0.0.1:%d" % self.gw.port)
        lines = list(req.headers.items()) if send_lines is None else send_lines(list(req.headers.items()))
        for k, v in lines:
            conn.putheader(k, v.encode("latin-1") if isinstance(v, str) else v)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def test_boto3_signer_repeated_and_non_ascii_headers(self):
        # A repeated header is its values joined by "," in arrival order.
        status, data = self.raw("GET", "/kz9/plain.txt", [("X-A", "1,2")], send_lines=lambda ls: [
            l for l in ls if l[0] != "X-A"] + [("X-A", "1"), ("x-a", "2")])
        self.assertEqual(status, 200, data)
        # A second Range line the client did not sign breaks the signature.
        status, data = self.raw("GET", "/kz9/plain.txt", [("Range", "bytes=0-1")], send_lines=lambda ls: ls + [
            ("Range", "bytes=5-9")])
        self.assertEqual(status, 403)
        self.assertIn(b"signature mismatch", data)
        status, data = self.raw("GET", "/kz9/plain.txt", [("X-Note", "caf\u00e9")])
        self.assertEqual(status, 200, data)

    def test_boto3_conditions_any_region_and_selects_not_answered(self):
        s3 = self.client()
        etag = s3.head_object(Bucket="kz9", Key="plain.txt")["ETag"]

        def code(fn):
            with self.assertRaises(ClientError) as cm:
                fn()
            return cm.exception.response["Error"]["Code"]
        self.assertEqual(s3.get_object(Bucket="kz9", Key="plain.txt", IfMatch=etag, Range="bytes=0-4")["Body"].read(),
                         self.files["plain.txt"][:5])
        self.assertEqual(code(lambda: s3.get_object(Bucket="kz9", Key="plain.txt", IfMatch='"0123"')),
                         "PreconditionFailed")
        self.assertEqual(code(lambda: s3.get_object(Bucket="kz9", Key="plain.txt", IfNoneMatch=etag)), "304")
        self.assertEqual(code(lambda: s3.head_object(Bucket="kz9", Key="plain.txt",
                                                     IfModifiedSince=datetime.datetime.now(datetime.timezone.utc))),
                         "304")
        # The gateway takes a signature for any region (a DuckDB or SDK
        # configured for its own region reads as well).
        far = boto3.session.Session().client(
            "s3", endpoint_url=self.gw.url, aws_access_key_id=self.access, aws_secret_access_key=self.secret,
            region_name="eu-west-1", config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        self.assertEqual(far.get_object(Bucket="kz9", Key="plain.txt")["Body"].read(), self.files["plain.txt"])
        r = self.aws("s3api", "select-object-content", "--bucket", "kz9", "--key", "plain.txt", "--expression",
                     "select * from s3object", "--expression-type", "SQL", "--input-serialization", '{"CSV": {}}',
                     "--output-serialization", '{"JSON": {}}', os.path.join(self.tmp, "sel"), check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("NotImplemented", r.stderr)
        status, data = self.raw("POST", "/kz9/absent?select", [], body=b"{}")
        self.assertEqual(status, 404)
        self.assertIn(b"<Code>NoSuchKey</Code>", data)

    def test_boto3_select_with_a_wrong_payload_hash(self):
        status, data = self.raw("POST", "/kz9/plain.txt?select", [], body=b'{"limit": 5}',
                                sign_body=b'{"limit": 6}')
        self.assertEqual(status, 403)
        self.assertIn(b"payload hash mismatch", data)
        status, data = self.raw("POST", "/kz9/plain.txt?select", [], body=b'{"limit": 5}')
        self.assertEqual(status, 409)


class Table(unittest.TestCase):
    """The requests users make of an S3 endpoint, against a gateway over a
    table archive, plain files, an NDJSON archive (no Parquet form) and a
    damaged archive: each works or exits non-zero, listings hold only what
    GET serves, and afterwards every object reads back byte-exact."""

    def kz9(self, *args):
        r = subprocess.run([os.path.join(os.environ["KZ9_BIN_DIR"], "kz9"), *args], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_requests_no_route_implements_fail_and_every_object_reads_back(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "data")
            os.mkdir(root)
            with open(os.path.join(root, "t1.bin"), "wb") as f:
                f.write(secrets.token_bytes(300 * 1024))
            with open(os.path.join(root, "t2.txt"), "w") as f:
                f.write("two\n")
            with open(os.path.join(d, "table.csv"), "w") as f:
                f.write("id,city\n" + "".join("%d,c%d\n" % (i, i % 7) for i in range(3000)))
            self.kz9("compress", "auto", os.path.join(d, "table.csv"), os.path.join(root, "table.csv.kz9"))
            with open(os.path.join(d, "notes.ndjson"), "w") as f:
                f.write("".join('{"n": %d, "text": "note %d"}\n' % (i, i) for i in range(500)))
            self.kz9("compress", "auto", os.path.join(d, "notes.ndjson"), os.path.join(root, "notes.ndjson.kz9"))
            with open(os.path.join(root, "table.csv.kz9"), "rb") as f:
                damaged = bytearray(f.read())
            for at in range(len(damaged) // 3, len(damaged) // 3 + 64):
                damaged[at] ^= 0x5A
            with open(os.path.join(root, "broken.csv.kz9"), "wb") as f:
                f.write(damaged)
            # A log archive (no table), a dot file, a sidecar of its own and a
            # link out of the folder: none of them is an object.
            with open(os.path.join(d, "access.log"), "w") as f:
                f.write("".join('127.0.0.1 - - [10/Oct/2024:13:55:%02d +0000] "GET /p/%d HTTP/1.1" 200 %d\n'
                                % (i % 60, i, 100 + i % 900) for i in range(2000)))
            self.kz9("compress", "log", os.path.join(d, "access.log"), os.path.join(root, "access.log.kz9"))
            with open(os.path.join(root, ".hidden"), "w") as f:
                f.write("dot file\n")
            with open(os.path.join(root, "t2.txt.schema.json"), "w") as f:
                f.write("{}")
            with open(os.path.join(d, "hostname"), "w") as f:
                f.write("outside\n")
            os.symlink(os.path.join(d, "hostname"), os.path.join(root, "outside"))

            access, secret = "AK" + secrets.token_hex(8).upper(), secrets.token_urlsafe(30)
            gw = Gateway(root, access, secret)
            try:
                c = S3Clients(gw.url, gw.port, access, secret, os.path.join(d, "clients"))
                before = c.checksums("kz9")
                self.assertEqual(sorted(before), ["t1.bin", "t2.txt", "table.csv"])
                for name, (code, text) in refused_requests(c, "kz9", "t1.bin"):
                    self.assertNotEqual(code, 0, name + ": " + text)
                    self.assertIn("MethodNotAllowed", text, name)

                out = os.path.join(d, "out")
                log, hidden, sidecar, outside, log_file, table_file = parallel(
                    lambda: c.aws("s3", "cp", "s3://kz9/access.log", out + "3"),
                    lambda: c.aws("s3api", "get-object", "--bucket", "kz9", "--key", ".hidden", out + "4"),
                    lambda: c.aws("s3api", "get-object", "--bucket", "kz9", "--key", "t2.txt.schema.json", out + "5"),
                    lambda: c.s3cmd("get", "s3://kz9/outside", out + "6"),
                    # An archive by its file name: its container is no object.
                    lambda: c.aws("s3api", "get-object", "--bucket", "kz9", "--key", "access.log.kz9", out + "7"),
                    lambda: c.aws("s3api", "head-object", "--bucket", "kz9", "--key", "table.csv.kz9"))
                self.assertNotEqual(log.returncode, 0)
                self.assertIn("(500)", log.stderr)
                for got in (hidden, sidecar, log_file):
                    self.assertNotEqual(got.returncode, 0)
                    self.assertIn("NoSuchKey", got.stderr)
                self.assertNotEqual(table_file.returncode, 0)
                self.assertIn("(404)", table_file.stderr)
                self.assertNotEqual(outside.returncode, 0)
                self.assertIn("does not exist", outside.stdout + outside.stderr)
                for n in range(3, 8):
                    self.assertFalse(os.path.exists(out + str(n)) and os.path.getsize(out + str(n)), n)
                info, listed, some, buckets, broken, notes = parallel(
                    lambda: c.s3cmd("info", "s3://kz9/t1.bin"),
                    lambda: c.aws("s3", "ls", "s3://kz9/"),
                    lambda: c.aws("s3", "ls", "s3://kz9/ta"),
                    lambda: c.aws("s3", "ls"),
                    lambda: c.aws("s3api", "get-object", "--bucket", "kz9", "--key", "broken.csv", out + "1"),
                    lambda: c.aws("s3api", "get-object", "--bucket", "kz9", "--key", "notes.ndjson", out + "2"))
                self.assertEqual(info.returncode, 0, info.stdout + info.stderr)
                self.assertIn("File size: %d" % (300 * 1024), info.stdout)
                with open(os.path.join(root, "t1.bin"), "rb") as f:
                    self.assertIn(hashlib.md5(f.read()).hexdigest(), info.stdout)
                self.assertRegex(info.stdout, r"ACL: +none")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual([line.split()[-1] for line in listed.stdout.splitlines()],
                                 ["t1.bin", "t2.txt", "table.csv"])
                self.assertEqual([line.split()[-1] for line in some.stdout.splitlines()], ["table.csv"])
                self.assertEqual(buckets.returncode, 0, buckets.stderr)
                self.assertRegex(buckets.stdout, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d kz9\n$")
                for got in (broken, notes):
                    self.assertNotEqual(got.returncode, 0)
                    self.assertIn("InternalError", got.stderr)

                self.assertEqual(c.checksums("kz9"), before)
                self.assertEqual(sorted(os.listdir(root)),
                                 [".hidden", "access.log.kz9", "broken.csv.kz9", "notes.ndjson.kz9", "outside", "t1.bin",
                                  "t2.txt", "t2.txt.schema.json", "table.csv.kz9"])
            finally:
                code, out, err = gw.stop()
            self.assertEqual(code, 0)
            # Each archive that does not materialize is tried once and
            # named in one line, however often it was listed or read.
            lines = err.splitlines()
            self.assertEqual(len(lines), 3, err)
            self.assertTrue(any(line.startswith("s3_front: cannot serve 'broken.csv': ") for line in lines), err)
            self.assertIn("s3_front: cannot serve 'notes.ndjson': 'notes.ndjson.kz9' is a ", err)
            self.assertIn("s3_front: cannot serve 'access.log': 'access.log.kz9' is a log archive, not a table: it is "
                          "not served as Parquet\n", err)

    def test_a_key_xml_cannot_carry_is_listed_url_encoded_only(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "data")
            os.mkdir(root)
            for name in ("ok.txt", "ctl\x01key"):
                with open(os.path.join(root, name), "w") as f:
                    f.write(name)
            access, secret = "AK" + secrets.token_hex(8).upper(), secrets.token_urlsafe(30)
            gw = Gateway(root, access, secret)
            try:
                c = S3Clients(gw.url, gw.port, access, secret, os.path.join(d, "clients"))
                keys = [e["Key"] for e in c.boto3().list_objects_v2(Bucket="kz9")["Contents"]]
                self.assertEqual(keys, ["ctl\x01key", "ok.txt"])  # the SDK asks for encoding-type=url
                self.assertEqual(c.boto3().get_object(Bucket="kz9", Key="ctl\x01key")["Body"].read(), b"ctl\x01key")
                listed = c.aws("s3", "ls", "s3://kz9/")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(len(listed.stdout.splitlines()), 2)
                # s3cmd asks for a plain listing: refused with 400, naming the
                # way out (s3cmd then retries with an older signature, refused too).
                plain = c.s3cmd("-d", "ls", "s3://kz9/")
                self.assertNotEqual(plain.returncode, 0)
                self.assertIn("'status': 400", plain.stderr)
                self.assertIn("carry: list with encoding-type=url", plain.stderr)
            finally:
                self.assertEqual(gw.stop()[0], 0)


class CommandLine(unittest.TestCase):
    def run_serve(self, *args, env_keys=None, timeout=30):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KZ9_S3_")}
        env.update(env_keys or {})
        return subprocess.run([os.path.join(os.environ["KZ9_BIN_DIR"], "s3_front"), *args], env=env,
                              capture_output=True, text=True, timeout=timeout)

    def test_refusals_before_any_output(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (["serve", d, "--port", "0", "--cache", d + "/c"], {"KZ9_S3_ACCESS_KEY": "a"}, 1,
                 "access_key and secret_key must be set together"),
                (["serve", d, "--port", "0", "--cache", d + "/c", "--secret-key", "s"], {}, 1,
                 "access_key and secret_key must be set together"),
                (["serve", d, "--port", "0", "--host", "0.0.0.0", "--cache", d + "/c"], {}, 1,
                 "refusing to bind non-loopback host without credentials"),
                (["serve"], {}, 2, "error"),
                ([], {}, 2, "error"),
                (["serve", d, "--port", "x"], {}, 2, "error"),
            ]
            for args, keys, code, text in cases:
                r = self.run_serve(*args, env_keys=keys)
                self.assertEqual(r.returncode, code, args)
                self.assertEqual(r.stdout, "", args)
                self.assertIn(text, r.stderr, args)

    def test_anonymous_banner_names_the_bound_port(self):
        with tempfile.TemporaryDirectory() as d:
            env = {k: v for k, v in os.environ.items() if not k.startswith("KZ9_S3_")}
            env.update(KZ9_S3_ACCESS_KEY="", KZ9_S3_SECRET_KEY="")
            p = subprocess.Popen([os.path.join(os.environ["KZ9_BIN_DIR"], "s3_front"), "serve", d, "--host",
                                  "localhost", "--port", "0", "--cache", d + "/c"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
            banner, hint = p.stdout.readline(), p.stdout.readline()
            p.send_signal(2)
            out, _ = p.communicate(timeout=10)
            m = re.fullmatch(r"KZ-9 S3 gateway: bucket 'kz9' over (.*) at http://localhost:(\d+) "
                             r"\(auth=OFF \(anonymous, loopback only\)\)\n", banner)
            self.assertTrue(m, banner)
            self.assertEqual(m.group(1), d)
            self.assertNotEqual(m.group(2), "0")
            self.assertEqual(hint, "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT 'localhost:%s', "
                                   "USE_SSL false, URL_STYLE 'path');\n" % m.group(2))
            self.assertEqual((p.returncode, out), (0, "\nstopped\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
