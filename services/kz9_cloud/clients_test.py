"""The object service driven by real S3 clients on loopback: Debian's
awscli, s3cmd and boto3 (with Debian's python3), and curl, against
`kz9_cloud serve` started with random keys and token from its environment.
Every object read back is compared byte for byte. Run by ctest with
KZ9_BIN_DIR set."""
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
import time
import types
import unittest

import boto3
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "s3"))
from s3_clients import S3Clients, parallel, refused_requests, scope_day_table, signed_by_hand, time_factor  # noqa: E402

AWS = "/usr/bin/aws"
S3CMD = "/usr/bin/s3cmd"
BIN = lambda: os.path.join(os.environ["KZ9_BIN_DIR"], "kz9_cloud")
_real_datetime = datetime.datetime


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KZ9_CLOUD_")}
    env.update(extra)
    return env


class Service:
    def __init__(self, root, env, *args):
        self.proc = subprocess.Popen([BIN(), "serve", root, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.banner = self.proc.stdout.readline()
        self.lines = [self.proc.stdout.readline(), self.proc.stdout.readline()]
        m = re.search(r" at (http://127\.0\.0\.1:(\d+)) \(", self.banner)
        if not m:
            self.proc.kill()
            raise RuntimeError("no banner: %r %r" % (self.banner, self.proc.stderr.read()))
        self.url, self.port = m.group(1), int(m.group(2))

    def stop(self, timeout=60):
        self.proc.send_signal(2)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err


class Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="cloudclients")
        cls.root = os.path.join(cls.tmp, "store")
        cls.access = "AK" + secrets.token_hex(8).upper()
        cls.secret = secrets.token_urlsafe(30)
        cls.token = secrets.token_urlsafe(24)
        cls.svc = Service(cls.root, clean_env(KZ9_CLOUD_ACCESS_KEY=cls.access, KZ9_CLOUD_SECRET_KEY=cls.secret,
                                              KZ9_CLOUD_TOKEN=cls.token, KZ9_CLOUD_MAX_PUT_MB="8"))
        cfg = os.path.join(cls.tmp, "aws_config")
        with open(cfg, "w") as f:
            # No multipart: one PUT up to well above the service's cap.
            f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n"
                    "  multipart_threshold = 64MB\n  multipart_chunksize = 64MB\n")
        cls.aws_env = dict(os.environ, AWS_CONFIG_FILE=cfg, AWS_SHARED_CREDENTIALS_FILE=os.devnull,
                           AWS_ACCESS_KEY_ID=cls.access, AWS_SECRET_ACCESS_KEY=cls.secret,
                           AWS_EC2_METADATA_DISABLED="true", AWS_PAGER="")
        cls.s3cfg = os.path.join(cls.tmp, "s3cfg")
        with open(cls.s3cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\n"
                    "host_bucket = 127.0.0.1:%d\nuse_https = False\nsignature_v2 = False\n"
                    "bucket_location = us-east-1\n" % (cls.access, cls.secret, cls.svc.port, cls.svc.port))
        cls.csv = b"id,city,temp\n" + b"".join(b"%d,c%d,%d.%d\n" % (i, i % 9, i % 40, i % 10) for i in range(4000))
        cls.blob = secrets.token_bytes(3 * 1024 * 1024 + 17)

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.svc.stop()
        assert code == 0 and out.endswith("\nstopped\n"), (code, out, err)
        for text in (cls.secret, cls.token):
            assert text not in out + err + cls.svc.banner + "".join(cls.svc.lines)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    # ---- awscli ----
    def aws(self, *args, check=True):
        r = subprocess.run([AWS, "--endpoint-url", self.svc.url, *args], env=self.aws_env, capture_output=True,
                           text=True, timeout=300)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_awscli_puts_copies_reads_lists_and_deletes(self):
        before = time.time()
        put = json.loads(self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "aws/t.csv", "--body",
                                  self.file("t.csv", self.csv), "--content-type", "text/csv").stdout)
        self.assertEqual(put["ETag"], '"%s"' % hashlib.md5(self.csv).hexdigest())
        self.aws("s3", "cp", self.file("blob.bin", self.blob), "s3://kz9/aws/blob.bin")
        down = os.path.join(self.tmp, "blob.down")
        self.aws("s3", "cp", "s3://kz9/aws/blob.bin", down)
        self.assertEqual(subprocess.run(["cmp", down, os.path.join(self.tmp, "blob.bin")]).returncode, 0)
        self.aws("s3", "cp", "s3://kz9/aws/t.csv", down)
        self.assertEqual(self.read(down), self.csv)
        part = os.path.join(self.tmp, "part")
        got = json.loads(self.aws("s3api", "get-object", "--bucket", "kz9", "--key", "aws/t.csv", "--range",
                                  "bytes=0-99", part).stdout)
        self.assertEqual(got["ContentRange"], "bytes 0-99/%d" % len(self.csv))
        self.assertEqual(got["ContentType"], "text/csv")
        self.assertEqual(self.read(part), self.csv[:100])
        head = json.loads(self.aws("s3api", "head-object", "--bucket", "kz9", "--key", "aws/t.csv").stdout)
        self.assertEqual(head["ContentLength"], len(self.csv))
        self.assertEqual(head["ContentType"], "text/csv")
        when = datetime.datetime.fromisoformat(head["LastModified"])
        self.assertLess(abs(when.timestamp() - before), 120)
        listing = self.aws("s3", "ls", "s3://kz9/aws/").stdout
        self.assertRegex(listing, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +%d blob.bin" % len(self.blob))
        self.assertIn("t.csv", listing)
        loc = json.loads(self.aws("s3api", "get-bucket-location", "--bucket", "kz9").stdout)
        self.assertIn(loc.get("LocationConstraint"), ("us-east-1", None))
        self.aws("s3api", "delete-object", "--bucket", "kz9", "--key", "aws/t.csv")
        self.aws("s3", "rm", "s3://kz9/aws/blob.bin")
        self.assertEqual(self.aws("s3", "ls", "s3://kz9/aws/", check=False).stdout, "")

    def test_awscli_pages_through_prefixes_and_past_1000_keys(self):
        for k in ("a/1", "a/2", "a/3", "b/1"):
            self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "pages/" + k, "--body",
                     self.file("small", k.encode()))
        # 1,100 objects: copies of one stored object, placed by hand (the
        # tree is the store's only truth).
        src = os.path.join(self.root, "pages", "a", "1")
        os.makedirs(os.path.join(self.root, "many"))
        for i in range(1100):
            for suffix in (".kz9", ".kz9meta"):
                shutil.copyfile(src + suffix, os.path.join(self.root, "many", "k%04d%s" % (i, suffix)))
        page = json.loads(self.aws("s3api", "list-objects-v2", "--bucket", "kz9", "--prefix", "pages/a/",
                                   "--max-keys", "2").stdout)
        self.assertEqual([c["Key"] for c in page["Contents"]], ["pages/a/1", "pages/a/2"])
        every = json.loads(self.aws("s3api", "list-objects-v2", "--bucket", "kz9", "--prefix", "many/").stdout)
        self.assertEqual(len(every["Contents"]), 1100)
        self.assertEqual(len(self.aws("s3", "ls", "s3://kz9/many/").stdout.splitlines()), 1100)

    def test_awscli_presigned_url_is_refused(self):
        self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "presigned", "--body", self.file("p", b"p"))
        url = self.aws("s3", "presign", "s3://kz9/presigned").stdout.strip()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout, "403")

    # ---- s3cmd ----
    def s3cmd(self, *args, check=True):
        r = subprocess.run([S3CMD, "-c", self.s3cfg, "--no-ssl", "--disable-multipart", *args], capture_output=True,
                           text=True, timeout=300)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_s3cmd_puts_gets_lists_and_deletes(self):
        put = self.s3cmd("put", self.file("s3cmd.csv", self.csv), "s3://kz9/s3cmd/t.csv")
        self.assertNotIn("MD5", put.stderr)  # its ETag check passed
        out = os.path.join(self.tmp, "s3cmd.get")
        self.s3cmd("get", "--force", "s3://kz9/s3cmd/t.csv", out)
        self.assertEqual(self.read(out), self.csv)
        self.assertIn("s3://kz9/s3cmd/t.csv", self.s3cmd("ls", "s3://kz9/s3cmd/").stdout)
        # info also asks for the bucket's policy, CORS and lifecycle, which
        # this service does not keep: only the object's lines are checked.
        info = self.s3cmd("info", "s3://kz9/s3cmd/t.csv", check=False).stdout
        self.assertIn(hashlib.md5(self.csv).hexdigest(), info)
        self.assertIn(str(len(self.csv)), info)
        self.s3cmd("del", "s3://kz9/s3cmd/t.csv")
        self.assertEqual(self.s3cmd("ls", "s3://kz9/s3cmd/").stdout, "")

    # ---- boto3 ----
    def client(self, secret=None, url=None):
        return boto3.session.Session().client(
            "s3", endpoint_url=url or self.svc.url, aws_access_key_id=self.access,
            aws_secret_access_key=secret or self.secret, region_name="us-east-1",
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    def with_clock_offset(self, seconds, fn):
        class Shifted(_real_datetime):
            @classmethod
            def utcnow(cls):
                return _real_datetime.utcnow() + datetime.timedelta(seconds=seconds)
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

    def error_of(self, fn):
        with self.assertRaises(ClientError) as cm:
            fn()
        return cm.exception.response

    def test_boto3_keys_content_types_and_compression_headers(self):
        s3 = self.client()
        for key in ("with space.txt", "plus+sign.txt", "\u00fcn\u00efcode/\u20ac.txt"):
            body = ("body of " + key).encode()
            s3.put_object(Bucket="kz9", Key=key, Body=body)
            self.assertEqual(s3.get_object(Bucket="kz9", Key=key)["Body"].read(), body, key)
        r = s3.put_object(Bucket="kz9", Key="boto/t.csv", Body=self.csv, ContentType="text/csv")
        hdrs = r["ResponseMetadata"]["HTTPHeaders"]
        self.assertEqual(hdrs["x-kz9-original-bytes"], str(len(self.csv)))
        self.assertEqual(hdrs["x-kz9-codec"], "qcolumnar")
        self.assertLess(int(hdrs["x-kz9-compressed-bytes"]), len(self.csv))
        self.assertGreater(float(hdrs["x-kz9-ratio"]), 1.0)
        got = s3.get_object(Bucket="kz9", Key="boto/t.csv")
        self.assertEqual(got["ContentType"], "text/csv")
        self.assertEqual(got["Body"].read(), self.csv)
        head = s3.head_object(Bucket="kz9", Key="boto/t.csv")
        self.assertEqual(head["ResponseMetadata"]["HTTPHeaders"]["x-kz9-compressed-bytes"],
                         hdrs["x-kz9-compressed-bytes"])
        keys = [c["Key"] for c in s3.list_objects_v2(Bucket="kz9", Prefix="\u00fcn")["Contents"]]
        self.assertIn("\u00fcn\u00efcode/\u20ac.txt", keys)

    def test_after_an_empty_put_accepted_or_refused_the_next_request_is_answered_at_once(self):
        # boto3 announces 100-continue with every PUT and waits for the 100
        # before a body, even an empty one; the next request on its kept
        # connection must not be taken for the answer it waited for.
        s3 = boto3.session.Session().client(
            "s3", endpoint_url=self.svc.url, aws_access_key_id=self.access, aws_secret_access_key=self.secret,
            region_name="us-east-1",
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, read_timeout=5))
        s3.put_object(Bucket="kz9", Key="empty/a.log", Body=b"a")
        s3.put_object(Bucket="kz9", Key="empty/b.log", Body=b"bbbbbb")
        for first in ("accepted", "refused"):
            with self.subTest(first=first):
                if first == "accepted":
                    s3.put_object(Bucket="kz9", Key="empty/e2", Body=b"")
                else:
                    err = self.error_of(lambda: s3.put_object(Bucket="kz9", Key="empty/dir2/", Body=b""))
                    self.assertEqual((err["ResponseMetadata"]["HTTPStatusCode"], err["Error"]["Code"]),
                                     (400, "InvalidArgument"))
                t0 = time.monotonic()
                s3.put_object(Bucket="kz9", Key="empty/c-%s.log" % first, Body=b"c")
                self.assertLess(time.monotonic() - t0, 1.0 * time_factor())
                self.assertEqual(s3.get_object(Bucket="kz9", Key="empty/c-%s.log" % first)["Body"].read(), b"c")
        self.assertEqual(s3.get_object(Bucket="kz9", Key="empty/e2")["Body"].read(), b"")

    def test_user_metadata_round_trips_through_awscli_and_boto3(self):
        s3 = self.client()
        s3.put_object(Bucket="kz9", Key="meta/a.csv", Body=self.csv, Metadata={"Color": "red", "kz9-codec": "x y"})
        want = {"color": "red", "kz9-codec": "x y"}
        self.assertEqual(s3.head_object(Bucket="kz9", Key="meta/a.csv")["Metadata"], want)
        got = s3.get_object(Bucket="kz9", Key="meta/a.csv")
        self.assertEqual((got["Metadata"], got["Body"].read()), (want, self.csv))
        self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "meta/b.bin", "--body",
                 self.file("b.bin", b"bytes"), "--metadata", "shape=round,size=3")
        head = json.loads(self.aws("s3api", "head-object", "--bucket", "kz9", "--key", "meta/b.bin").stdout)
        self.assertEqual(head["Metadata"], {"shape": "round", "size": "3"})
        self.aws("s3", "cp", self.file("c.txt", b"text"), "s3://kz9/meta/c.txt", "--metadata", "origin=cp")
        head = json.loads(self.aws("s3api", "head-object", "--bucket", "kz9", "--key", "meta/c.txt").stdout)
        self.assertEqual(head["Metadata"], {"origin": "cp"})
        # S3's limit: 2 KB of names and values; the object stays as it was.
        with self.assertRaises(ClientError) as cm:
            s3.put_object(Bucket="kz9", Key="meta/a.csv", Body=b"other", Metadata={"big": "v" * 2046})
        self.assertEqual(cm.exception.response["Error"]["Code"], "MetadataTooLarge")
        self.assertEqual(s3.head_object(Bucket="kz9", Key="meta/a.csv")["Metadata"], want)
        s3.put_object(Bucket="kz9", Key="meta/a.csv", Body=b"other", Metadata={"big": "v" * 2045})
        self.assertEqual(s3.head_object(Bucket="kz9", Key="meta/a.csv")["Metadata"], {"big": "v" * 2045})

    def test_boto3_puts_many_metadata_keys_and_a_refused_head_names_its_limit(self):
        s3 = self.client()
        # Each key is a header line of its own, and a name in the signature's
        # list: what fits the 16 KiB head is taken, however many lines.
        meta = {"m%03d" % i: "v" for i in range(89)}
        s3.put_object(Bucket="kz9", Key="meta/many89.csv", Body=self.csv, Metadata=meta)
        got = s3.get_object(Bucket="kz9", Key="meta/many89.csv")
        self.assertEqual((got["Metadata"], got["Body"].read()), (meta, self.csv))
        # 300 keys (Python's HTTP client reads no answer of more than 100
        # header lines back): the object's record holds them.
        meta = {"m%03d" % i: "v" for i in range(300)}
        s3.put_object(Bucket="kz9", Key="meta/many300.csv", Body=self.csv, Metadata=meta)
        with open(os.path.join(self.root, "meta", "many300.csv.kz9meta")) as f:
            self.assertEqual(json.load(f)["metadata"], meta)
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=60)
        try:
            conn.request("GET", "/kz9/meta/many89.csv", headers={"Host": "127.0.0.1", "X-Pad": "p" * 17000})
            r = conn.getresponse()
            body = r.read().decode()
        finally:
            conn.close()
        self.assertEqual(r.status, 431)
        self.assertIn("<Code>RequestHeaderSectionTooLarge</Code>", body)
        self.assertIn("<Message>the request head is larger than its limit of 16 KiB</Message>", body)

    def test_a_put_refused_room_at_each_write_names_the_object_never_a_temporary(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        with tempfile.TemporaryDirectory() as d:
            root, trace = os.path.join(d, "store"), os.path.join(d, "trace")
            refused = 0
            # strace counts the calls of each thread: the n-th write of the
            # thread serving the upload fails, until the upload makes fewer.
            for n in range(1, 100):
                shutil.rmtree(root, ignore_errors=True)
                os.mkdir(root)
                p = subprocess.Popen(["strace", "-f", "-o", trace, "-e", "trace=write", "-e",
                                      "inject=write:error=ENOSPC:when=%d" % n, BIN(), "serve", root, "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=clean_env(TMPDIR=d), start_new_session=True)
                status = None
                try:
                    m = re.search(r"127\.0\.0\.1:(\d+)", p.stdout.readline())
                    if m:
                        conn = http.client.HTTPConnection("127.0.0.1", int(m.group(1)), timeout=120)
                        try:
                            conn.request("PUT", "/kz9/new/up.csv", body=self.csv, headers={"Host": "127.0.0.1"})
                            r = conn.getresponse()
                            r.read()
                            status = r.status
                        except (OSError, http.client.HTTPException):
                            pass
                        conn.close()
                finally:
                    # Its line about a failed upload is written before the
                    # answer: nothing more is waited for.
                    os.killpg(p.pid, 9)
                    out, err = p.communicate(timeout=60)
                said = (out + err).replace(d, "D")
                for temporary in (".kz9tmp", ".kz9body", ".kz9put", ".part"):
                    self.assertNotIn(temporary, said, "no room at write %d" % n)
                for line in said.splitlines():
                    if "no space left" not in line:
                        continue
                    self.assertRegex(line, r"'D/store/new/up\.csv\.kz9(meta)?': no space left|standard (output|error)")
                    refused += "up.csv" in line
                if status == 200:
                    break
            self.assertGreater(refused, 0)
            self.assertEqual(status, 200)

    def test_boto3_signing_table(self):
        s3 = self.client()
        s3.put_object(Bucket="kz9", Key="signed.txt", Body=b"0123456789")
        # The signed time is whole seconds and the server's clock is not, so
        # both sides keep a margin from the 900 s limit (the exact edge is
        # checked with a fixed clock in the signature unit tests).
        self.with_clock_offset(-880, lambda: s3.head_object(Bucket="kz9", Key="signed.txt"))
        r = self.error_of(lambda: self.with_clock_offset(905, lambda: s3.get_object(Bucket="kz9", Key="signed.txt")))
        self.assertEqual((r["Error"]["Code"], r["Error"]["Message"]),
                         ("AccessDenied", "request time too far from server time"))
        r = self.error_of(lambda: self.client("wrong").get_object(Bucket="kz9", Key="signed.txt"))
        self.assertEqual(r["Error"]["Message"], "signature mismatch")

        def upper(request, **kwargs):
            auth = request.headers["Authorization"]
            auth = auth.decode() if isinstance(auth, bytes) else auth
            head, sig = auth.rsplit("Signature=", 1)
            request.headers["Authorization"] = head + "Signature=" + sig.upper()
        su = self.client()
        su.meta.events.register("before-send.s3.GetObject", upper)
        self.assertEqual(self.error_of(lambda: su.get_object(Bucket="kz9", Key="signed.txt"))["Error"]["Message"],
                         "signature mismatch")
        # A write refused by its signature stores nothing.
        self.error_of(lambda: self.client("wrong").put_object(Bucket="kz9", Key="never", Body=b"x"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "never.kz9")))

    def raw(self, method, target, headers=(), body=b"", sign_body=None, port=None, unsigned=(), service="s3",
            region="us-east-1"):
        """Signs with botocore's S3SigV4Auth (for `service` and `region`),
        then sends over http.client with the `unsigned` header lines in
        place of the signed ones."""
        url = "http://127.0.0.1:%d" % (port or self.svc.port)
        req = AWSRequest(method=method, url=url + target, data=sign_body if sign_body is not None else body)
        for k, v in headers:
            req.headers[k] = v
        botocore.auth.S3SigV4Auth(Credentials(self.access, self.secret), service, region).add_auth(req)
        conn = http.client.HTTPConnection("127.0.0.1", port or self.svc.port, timeout=60)
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", "127.0.0.1:%d" % (port or self.svc.port))
        replaced = {k.lower() for k, _ in unsigned}
        for k, v in [(k, v) for k, v in req.headers.items() if k.lower() not in replaced] + list(unsigned):
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def test_boto3_streaming_claim_and_wrong_payload_hash_store_nothing(self):
        status, data = self.raw("PUT", "/kz9/streamed", body=b"3;chunk-signature=00\r\nabc\r\n",
                                unsigned=[("Content-Encoding", "aws-chunked")])
        self.assertEqual(status, 501, data)
        status, data = self.raw("PUT", "/kz9/streamed", body=b"3;chunk-signature=00\r\nabc\r\n",
                                unsigned=[("X-Amz-Content-SHA256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")])
        self.assertEqual(status, 501, data)
        self.assertIn(b"<Code>NotImplemented</Code>", data)
        status, data = self.raw("PUT", "/kz9/hashed", body=b"sent bytes", sign_body=b"signed bytes")
        self.assertEqual(status, 403)
        self.assertIn(b"payload hash mismatch", data)
        for key in ("streamed", "hashed"):
            self.assertFalse(os.path.exists(os.path.join(self.root, key + ".kz9")))
        status, data = self.raw("PUT", "/kz9/hashed", body=b"same bytes")
        self.assertEqual(status, 200, data)

    def test_writes_name_objects_by_their_listed_keys(self):
        s3 = self.client()
        self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "alias/report", "--body",
                 self.file("report", b"the report\n"))
        self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "alias/keep", "--body", self.file("keep", b"kept\n"))
        # A folder marker as consoles and `put-object --key dir/` make it, and
        # a delete through the marker's name: both refused, naming the key.
        marker = self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "alias/report/", check=False)
        self.assertNotEqual(marker.returncode, 0)
        self.assertIn("not in its normal form: write it as 'alias/report'", marker.stderr)
        gone = self.aws("s3api", "delete-object", "--bucket", "kz9", "--key", "alias/keep/", check=False)
        self.assertNotEqual(gone.returncode, 0)
        self.assertIn("InvalidArgument", gone.stderr)
        for key in ("alias//report", "/alias/report"):
            with self.assertRaises(ClientError) as cm:
                s3.put_object(Bucket="kz9", Key=key, Body=b"")
            self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidArgument", key)
        # Two keys of bytes that are no UTF-8 would read as one text.
        for target in ("/kz9/alias/%FF", "/kz9/alias/%FE"):
            status, data = self.raw("PUT", target, body=b"bytes")
            self.assertEqual(status, 400, data)
            self.assertIn(b"the key is not valid UTF-8", data)
        with self.assertRaises(ClientError) as cm:
            s3.put_object(Bucket="kz9", Key="alias/ctl\x01key", Body=b"x")
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidArgument")
        # S3's key limit: 1,024 bytes; a segment no file name holds is fine.
        with self.assertRaises(ClientError) as cm:
            s3.put_object(Bucket="kz9", Key="alias/" + "k" * 1019, Body=b"x")
        self.assertEqual(cm.exception.response["Error"]["Code"], "KeyTooLongError")
        longest = "alias/" + "\u00e9" * 509
        self.assertEqual(len(longest.encode()), 1024)
        s3.put_object(Bucket="kz9", Key=longest, Body=b"longest key")
        listed = [c["Key"] for c in s3.list_objects_v2(Bucket="kz9", Prefix="alias/")["Contents"]]
        self.assertEqual(listed, ["alias/keep", "alias/report", longest])
        self.assertEqual(s3.get_object(Bucket="kz9", Key="alias/report")["Body"].read(), b"the report\n")
        self.assertEqual(s3.get_object(Bucket="kz9", Key="alias/keep")["Body"].read(), b"kept\n")
        self.assertEqual(s3.get_object(Bucket="kz9", Key=longest)["Body"].read(), b"longest key")
        self.assertEqual(self.aws("s3", "ls", "s3://kz9/alias/").stdout.count("\n"), 3)
        s3.delete_object(Bucket="kz9", Key=longest)
        self.assertEqual(len(s3.list_objects_v2(Bucket="kz9", Prefix="alias/")["Contents"]), 2)

    def test_put_conditions_checksums_and_what_is_not_kept(self):
        s3 = self.client()
        first = s3.put_object(Bucket="kz9", Key="cond/obj", Body=b"first version")["ETag"]

        def code(fn):
            with self.assertRaises(ClientError) as cm:
                fn()
            return cm.exception.response["Error"]["Code"]
        # Integrity headers as the SDK computes them pass; wrong ones are BadDigest.
        for algorithm in ("CRC32", "CRC32C", "SHA1", "SHA256"):
            s3.put_object(Bucket="kz9", Key="cond/sum-" + algorithm, Body=self.csv, ChecksumAlgorithm=algorithm)
            self.assertEqual(s3.get_object(Bucket="kz9", Key="cond/sum-" + algorithm)["Body"].read(), self.csv)
        self.assertEqual(code(lambda: s3.put_object(Bucket="kz9", Key="cond/obj", Body=b"second",
                                                    ContentMD5="1B2M2Y8AsgTpgAmY7PhCfg==")), "BadDigest")
        wrong = self.aws("s3api", "put-object", "--bucket", "kz9", "--key", "cond/obj", "--body",
                         self.file("second", b"second"), "--content-md5", "1B2M2Y8AsgTpgAmY7PhCfg==", check=False)
        self.assertIn("BadDigest", wrong.stderr)
        self.assertEqual(code(lambda: s3.put_object(Bucket="kz9", Key="cond/obj", Body=b"second",
                                                    StorageClass="GLACIER")), "NotImplemented")
        self.assertEqual(code(lambda: s3.put_object(Bucket="kz9", Key="cond/obj", Body=b"second",
                                                    ServerSideEncryption="AES256")), "NotImplemented")
        # Conditional writes (this botocore has no parameter for them: signed by hand).
        status, data = self.raw("PUT", "/kz9/cond/obj", [("If-None-Match", "*")], body=b"second")
        self.assertEqual(status, 412, data)
        status, data = self.raw("PUT", "/kz9/cond/obj", [("If-Match", '"0123"')], body=b"second")
        self.assertEqual(status, 412, data)
        self.assertEqual(s3.get_object(Bucket="kz9", Key="cond/obj")["Body"].read(), b"first version")
        status, data = self.raw("PUT", "/kz9/cond/obj", [("If-Match", first)], body=b"second")
        self.assertEqual(status, 200, data)
        self.assertEqual(s3.get_object(Bucket="kz9", Key="cond/obj")["Body"].read(), b"second")

        # Reads: the conditions hold against the version read.
        second = s3.head_object(Bucket="kz9", Key="cond/obj")["ETag"]
        self.assertEqual(code(lambda: s3.get_object(Bucket="kz9", Key="cond/obj", IfMatch=first)),
                         "PreconditionFailed")
        self.assertEqual(code(lambda: s3.get_object(Bucket="kz9", Key="cond/obj", Range="bytes=0-2", IfMatch=first)),
                         "PreconditionFailed")
        self.assertEqual(s3.get_object(Bucket="kz9", Key="cond/obj", Range="bytes=0-2", IfMatch=second)["Body"].read(),
                         b"sec")
        self.assertEqual(code(lambda: s3.get_object(Bucket="kz9", Key="cond/obj", IfNoneMatch=second)), "304")
        self.assertEqual(code(lambda: s3.head_object(Bucket="kz9", Key="cond/obj",
                                                     IfModifiedSince=datetime.datetime.now(datetime.timezone.utc))),
                         "304")
        self.assertEqual(code(lambda: s3.get_object(
            Bucket="kz9", Key="cond/obj",
            IfUnmodifiedSince=datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1))),
            "PreconditionFailed")

    def test_awscli_pages_end_when_start_after_is_sent_with_every_page(self):
        for key in ("page/k1", "page/k2", "page/k3", "pz1", "pz2"):
            self.client().put_object(Bucket="kz9", Key=key, Body=key.encode())
        r = self.aws("s3api", "list-objects-v2", "--bucket", "kz9", "--prefix", "p", "--delimiter", "/",
                     "--start-after", "page/k1", "--page-size", "1")
        out = json.loads(r.stdout)
        self.assertEqual([p["Prefix"] for p in out["CommonPrefixes"]], ["page/"])
        self.assertEqual([c["Key"] for c in out["Contents"]], ["pz1", "pz2"])
        none = self.client().list_objects_v2(Bucket="kz9", Prefix="p", MaxKeys=0)
        self.assertEqual((none["KeyCount"], none["IsTruncated"]), (0, False))

    def test_signatures_count_for_this_region_service_and_host_only(self):
        self.client().put_object(Bucket="kz9", Key="scope.txt", Body=b"scope")
        far = boto3.session.Session().client(
            "s3", endpoint_url=self.svc.url, aws_access_key_id=self.access, aws_secret_access_key=self.secret,
            region_name="eu-west-1", config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        with self.assertRaises(ClientError) as cm:
            far.get_object(Bucket="kz9", Key="scope.txt")
        self.assertEqual(cm.exception.response["Error"]["Message"],
                         "signed for region 'eu-west-1'; this endpoint's region is 'us-east-1'")
        status, data = self.raw("GET", "/kz9/scope.txt", service="sts")
        self.assertEqual(status, 403)
        self.assertIn(b"signed for service 'sts'; this endpoint is 's3'", data)
        status, data = self.raw("GET", "/kz9/scope.txt")
        self.assertEqual((status, data), (200, b"scope"))

    def test_a_signing_key_holds_for_the_day_of_its_scope_only(self):
        self.client().put_object(Bucket="kz9", Key="day.txt", Body=b"day")
        self.assertEqual(scope_day_table(lambda when, day: signed_by_hand(
            self.svc.port, self.access, self.secret, "GET", "/kz9/day.txt", when, day)), [])
        # A write signed with yesterday's key stores nothing.
        now = datetime.datetime.now(datetime.timezone.utc)
        status, _ = signed_by_hand(self.svc.port, self.access, self.secret, "PUT", "/kz9/yesterday.txt", now,
                                   now.date() - datetime.timedelta(days=1), body=b"x")
        self.assertEqual(status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "yesterday.txt.kz9")))

    def test_a_dot_segment_names_no_object(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        for path in ("/kz9/dot/.", "/kz9/dot/%2E", "/kz9/.", "/kz9/dot/./"):
            status, data = signed_by_hand(self.svc.port, self.access, self.secret, "PUT", path, now, body=b"x")
            self.assertEqual(status, 400, path)
            self.assertIn(b"<Code>InvalidArgument</Code>", data, path)
        s3 = self.client()
        s3.put_object(Bucket="kz9", Key="dot/x", Body=b"x")
        self.assertEqual([c["Key"] for c in s3.list_objects_v2(Bucket="kz9", Prefix="dot")["Contents"]], ["dot/x"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "..kz9")))
        # What is listed syncs down.
        down = os.path.join(self.tmp, "dot-down")
        self.aws("s3", "sync", "s3://kz9/dot/", down)
        self.assertEqual(os.listdir(down), ["x"])

    def test_select_of_what_the_service_does_not_answer(self):
        self.client().put_object(Bucket="kz9", Key="sel/t.csv", Body=self.csv)
        out = os.path.join(self.tmp, "selected")
        for fmt in ('{"CSV": {}}', '{"JSON": {"Type": "LINES"}}'):
            r = self.aws("s3api", "select-object-content", "--bucket", "kz9", "--key", "sel/t.csv", "--expression",
                         "select * from s3object", "--expression-type", "SQL", "--input-serialization", fmt,
                         "--output-serialization", '{"CSV": {}}', out, check=False)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("NotImplemented", r.stderr)
        status, data = self.raw("POST", "/kz9/sel/none?select", body=b"{}")
        self.assertEqual(status, 404)
        self.assertIn(b"<Code>NoSuchKey</Code>", data)

    def test_an_unsigned_upload_is_refused_before_its_body(self):
        big = self.file("unsigned.bin", secrets.token_bytes(64 * 1024 * 1024))
        code, body = self.curl("-T", big, self.svc.url + "/kz9/unsigned.bin")
        self.assertEqual(code, 403)
        self.assertIn("missing SigV4 Authorization header", body)
        self.assertFalse(os.path.exists(os.path.join(self.root, "unsigned.bin.kz9")))

    def test_botocore_signed_sql_when_no_token_is_set(self):
        root = os.path.join(self.tmp, "sigsql")
        svc = Service(root, clean_env(KZ9_CLOUD_ACCESS_KEY=self.access, KZ9_CLOUD_SECRET_KEY=self.secret))
        try:
            self.assertIn("(S3 auth=SigV4, SQL auth=SigV4)", svc.banner)
            self.client(url=svc.url).put_object(Bucket="kz9", Key="t.csv", Body=self.csv)
            body = json.dumps({"sql": "SELECT id, city FROM t.csv WHERE id <= 2"}).encode()
            status, data = self.raw("POST", "/sql", body=body, port=svc.port)
            self.assertEqual(status, 200, data)
            self.assertEqual(json.loads(data)["rows"], [["0", "c0"], ["1", "c1"], ["2", "c2"]])
            status, data = self.raw("POST", "/sql", body=body, sign_body=b"{}", port=svc.port)
            self.assertEqual(status, 403)
            r = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-d", body.decode(), svc.url + "/sql"],
                               capture_output=True, text=True, timeout=30)
            self.assertTrue(r.stdout.endswith("\n403"), r.stdout)
        finally:
            self.assertEqual(svc.stop()[0], 0)

    # ---- curl ----
    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *args], capture_output=True, text=True, timeout=60)
        body, _, code = r.stdout.rpartition("\n")
        return int(code), body

    def test_curl_sql_with_and_without_the_token_select_and_stats(self):
        self.client().put_object(Bucket="kz9", Key="curl/t.csv", Body=self.csv)
        sql = json.dumps({"sql": "SELECT city, temp FROM curl/t.csv WHERE id BETWEEN 10 AND 11"})
        code, body = self.curl("-H", "Authorization: Bearer " + self.token, "-d", sql, self.svc.url + "/sql")
        self.assertEqual(code, 200, body)
        self.assertEqual(json.loads(body)["rows"], [["c1", "10.0"], ["c2", "11.1"]])
        code, body = self.curl("-H", "Authorization: Bearer wrong", "-d", sql, self.svc.url + "/sql")
        self.assertEqual((code, body), (401, '{"error": "missing or invalid bearer token"}'))
        code, body = self.curl("-d", sql, self.svc.url + "/sql")
        self.assertEqual(code, 401)
        code, body = self.curl(self.svc.url + "/_kz9/stats")
        self.assertEqual(code, 200)
        self.assertGreaterEqual(json.loads(body)["sql"], 1)
        code, body = self.curl("--interface", "127.0.0.2", self.svc.url + "/_kz9/stats")
        self.assertEqual(code, 403)
        self.assertIn("ticker is loopback-only", body)

    def test_curl_uploads_selects_and_reads_without_keys(self):
        root = os.path.join(self.tmp, "anon")
        svc = Service(root, clean_env())
        try:
            self.assertIn("(S3 auth=OFF (loopback only), SQL auth=OFF)", svc.banner)
            src = self.file("anon.csv", self.csv)
            code, body = self.curl("-T", src, "-H", "Content-Type: text/csv", svc.url + "/kz9/anon/t.csv")
            self.assertEqual(code, 200, body)
            sel = json.dumps({"where": {"id": ["=", 7]}, "select": ["city", "temp"]})
            code, body = self.curl("-d", sel, svc.url + "/kz9/anon/t.csv?select")
            self.assertEqual(code, 200, body)
            self.assertEqual(json.loads(body)["rows"], [["c7", "7.7"]])
            out = os.path.join(self.tmp, "anon.out")
            code, _ = self.curl("-o", out, svc.url + "/kz9/anon/t.csv")
            self.assertEqual((code, self.read(out)), (200, self.csv))
            code, body = self.curl("-r", "13-20", svc.url + "/kz9/anon/t.csv")
            self.assertEqual((code, body.encode()), (206, self.csv[13:21]))
            code, body = self.curl("-H", "Host: rebound.example", svc.url + "/kz9/anon/t.csv")
            self.assertEqual(code, 403)
        finally:
            self.assertEqual(svc.stop()[0], 0)


class Table(unittest.TestCase):
    """The requests users make of an S3 endpoint, against a service holding
    objects at several depths and one whose container is damaged on disk:
    each works or exits non-zero, and afterwards every object stored before
    reads back byte-exact and nothing new is stored."""

    def test_requests_no_route_implements_fail_and_every_object_reads_back(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "store")
            access, secret = "AK" + secrets.token_hex(8).upper(), secrets.token_urlsafe(30)
            svc = Service(root, clean_env(KZ9_CLOUD_ACCESS_KEY=access, KZ9_CLOUD_SECRET_KEY=secret))
            try:
                c = S3Clients(svc.url, svc.port, access, secret, os.path.join(d, "clients"))
                s3 = c.boto3()
                csv = b"id,city\n" + b"".join(b"%d,c%d\n" % (i, i % 7) for i in range(3000))
                objects = {"top.txt": b"top\n", "t/one.csv": csv, "t/two.bin": secrets.token_bytes(200 * 1024),
                           "deep/a/b.txt": b"deep\n", "dmg.bin": secrets.token_bytes(64 * 1024)}
                for key, body in objects.items():
                    s3.put_object(Bucket="kz9", Key=key, Body=body)
                # A container damaged on disk after its put: its record stays.
                with open(os.path.join(root, "dmg.bin.kz9"), "r+b") as f:
                    f.seek(200)
                    f.write(b"\xff" * 64)
                before = c.checksums("kz9", skip={"dmg.bin"})
                self.assertEqual(before, {k: hashlib.sha256(v).hexdigest() for k, v in objects.items() if k != "dmg.bin"})

                for name, (code, text) in refused_requests(c, "kz9", "top.txt"):
                    self.assertNotEqual(code, 0, name + ": " + text)
                    self.assertIn("NotImplemented", text, name)
                # awscli's own threshold (8 MB) starts a multipart upload.
                big = os.path.join(d, "big.bin")
                with open(big, "wb") as f:
                    f.write(secrets.token_bytes(9 * 1024 * 1024))
                up, info, listed, some, deep, buckets, got = parallel(
                    lambda: c.aws("s3", "cp", big, "s3://kz9/big.bin"),
                    lambda: c.s3cmd("info", "s3://kz9/top.txt"),
                    lambda: c.aws("s3", "ls", "s3://kz9/"),
                    lambda: c.aws("s3", "ls", "s3://kz9/t/"),
                    lambda: c.aws("s3", "ls", "--recursive", "s3://kz9/deep"),
                    lambda: c.aws("s3", "ls"),
                    lambda: c.aws("s3api", "get-object", "--bucket", "kz9", "--key", "dmg.bin", os.path.join(d, "out")))
                self.assertNotEqual(up.returncode, 0)
                self.assertIn("NotImplemented", up.stderr)
                self.assertEqual(info.returncode, 0, info.stdout + info.stderr)
                self.assertIn("File size: 4", info.stdout)
                self.assertIn(hashlib.md5(b"top\n").hexdigest(), info.stdout)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                rows = [line.split() for line in listed.stdout.splitlines()]
                self.assertEqual([r for r in rows if r[0] == "PRE"], [["PRE", "deep/"], ["PRE", "t/"]])
                self.assertEqual(sorted((r[-1], r[-2]) for r in rows if r[0] != "PRE"),
                                 [("dmg.bin", str(64 * 1024)), ("top.txt", "4")])
                self.assertEqual([line.split()[-1] for line in some.stdout.splitlines()], ["one.csv", "two.bin"])
                self.assertEqual([line.split()[-1] for line in deep.stdout.splitlines()], ["deep/a/b.txt"])
                self.assertEqual(buckets.returncode, 0, buckets.stderr)
                self.assertRegex(buckets.stdout, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d kz9\n$")
                self.assertNotEqual(got.returncode, 0)
                self.assertIn("InternalError", got.stderr)

                self.assertEqual(c.checksums("kz9", skip={"dmg.bin"}), before)
                keys = [e["Key"] for e in s3.list_objects_v2(Bucket="kz9")["Contents"]]
                self.assertEqual(sorted(keys), sorted(objects))
            finally:
                code, _, err = svc.stop()
            self.assertEqual(code, 0)
            self.assertIn("kz9_cloud: cannot read 'dmg.bin': ", err)


class CommandLine(unittest.TestCase):
    def run_cloud(self, *args, env=None, timeout=30):
        return subprocess.run([BIN(), *args], env=clean_env(**(env or {})), capture_output=True, text=True,
                              timeout=timeout)

    def test_refusals_before_any_output(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (["serve", d + "/s", "--port", "0"], {"KZ9_CLOUD_ACCESS_KEY": "a"}, 1,
                 "access_key and secret_key must be set together"),
                (["serve", d + "/s", "--port", "0", "--secret-key", "s"], {}, 1,
                 "access_key and secret_key must be set together"),
                (["serve", d + "/s", "--port", "0", "--host", "0.0.0.0"], {"KZ9_CLOUD_TOKEN": "t"}, 1,
                 "refusing to bind non-loopback host without credentials"),
                (["serve", d + "/s", "--port", "0"], {"KZ9_CLOUD_MAX_PUT_MB": "lots"}, 1, "KZ9_CLOUD_MAX_PUT_MB"),
                (["serve"], {}, 2, "error"),
                ([], {}, 2, "error"),
                (["serve", d + "/s", "--port", "x"], {}, 2, "error"),
                (["serve", d + "/s", "--bogus"], {}, 2, "error"),
            ]
            for args, env, code, text in cases:
                r = self.run_cloud(*args, env=env)
                self.assertEqual(r.returncode, code, (args, r.stderr))
                self.assertEqual(r.stdout, "", args)
                self.assertIn(text, r.stderr, args)
            self.assertIn("usage: kz9_cloud", self.run_cloud().stderr)
            self.assertIn("managed cloud: S3-compatible write + transparent read + SQL REST",
                          self.run_cloud("--help").stdout)

    def banner(self, *args, env=None):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([BIN(), "serve", d, "--port", "0", *args], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=clean_env(**(env or {})))
            lines = [p.stdout.readline() for _ in range(3)]
            p.send_signal(2)
            out, _ = p.communicate(timeout=20)
            self.assertEqual((p.returncode, out), (0, "\nstopped\n"))
            return d, lines

    def test_banners_name_root_url_and_auth_modes(self):
        d, lines = self.banner("--host", "localhost", env={"KZ9_CLOUD_ACCESS_KEY": ""})
        m = re.fullmatch(r"KZ-9 cloud: bucket 'kz9' over (.*) at http://localhost:(\d+) "
                         r"\(S3 auth=OFF \(loopback only\), SQL auth=OFF\)\n", lines[0])
        self.assertTrue(m, lines[0])
        self.assertEqual(m.group(1), d)
        self.assertNotEqual(m.group(2), "0")
        self.assertEqual(lines[1], "  PUT  s3://kz9/<key>   (writes land compressed+verified)\n")
        self.assertEqual(lines[2], '  POST /sql  {"sql": "SELECT ... FROM <key> WHERE ... LIMIT ..."}\n')
        _, lines = self.banner("--bucket", "b2", env={"KZ9_CLOUD_TOKEN": "t" + secrets.token_hex(4)})
        self.assertIn("bucket 'b2'", lines[0])
        self.assertTrue(lines[0].endswith("(S3 auth=OFF (loopback only), SQL auth=bearer)\n"), lines[0])
        self.assertEqual(lines[1], "  PUT  s3://b2/<key>   (writes land compressed+verified)\n")
        _, lines = self.banner("--access-key", "a", "--secret-key", "s", "--sql-token", "t")
        self.assertTrue(lines[0].endswith("(S3 auth=SigV4, SQL auth=bearer)\n"), lines[0])

    def test_a_put_is_answered_only_once_the_object_and_its_folders_are_on_disk(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        with tempfile.TemporaryDirectory() as d:
            root, trace = os.path.join(d, "store"), os.path.join(d, "trace")
            os.mkdir(root)
            p = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "64", "-o", trace, "-e",
                                  "trace=fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,write,writev,"
                                  "sendto,sendmsg", BIN(), "serve", root, "--port", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=clean_env(TMPDIR=d), start_new_session=True)
            try:
                port = int(re.search(r"127\.0\.0\.1:(\d+)", p.stdout.readline()).group(1))
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                conn.request("PUT", "/kz9/new/deeper/t.csv", body=self.body(), headers={"Host": "127.0.0.1"})
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
            finally:
                os.killpg(p.pid, 2)  # the service and strace, which would only detach
                p.communicate(timeout=60)
            with open(trace) as f:
                calls = [line.split(None, 1)[1] for line in f.read().splitlines() if " " in line.strip()]

            def first(test, what):
                at = [i for i, c in enumerate(calls) if test(c)]
                self.assertTrue(at, what + " not in the trace:\n" + "\n".join(calls))
                return at[0]

            answer = first(lambda c: "HTTP/1.1 200" in c, "the answer")
            deeper = os.path.join(root, "new", "deeper")
            for name in ("t.csv.kz9", "t.csv.kz9meta"):
                target = '"%s"' % os.path.join(deeper, name)
                published = first(lambda c: c.startswith("rename") and target in c, "the rename to " + name)
                self.assertLess(published, answer, name)
                # The file is flushed before its rename, its folder after it.
                self.assertTrue(any(calls[i].startswith(("fsync(", "fdatasync(")) and "/.kz9tmp-" in calls[i]
                                    for i in range(published)), name + ": not flushed before its rename")
                self.assertTrue(any(calls[i].startswith("fsync(") and calls[i].split("<", 1)[1].startswith(deeper + ">")
                                    for i in range(published + 1, answer)), name + ": folder not flushed")
            # The folders the new ones were made in hold their entries on disk too.
            for folder in (root, os.path.join(root, "new")):
                self.assertTrue(any(c.startswith("fsync(") and c.split("<", 1)[1].startswith(folder + ">")
                                    for c in calls[:answer]), folder + " not flushed before the answer")

    def body(self):
        return b"id,name\n" + b"".join(b"%d,n%d\n" % (i, i % 7) for i in range(500))

    def test_interrupt_during_an_upload_leaves_no_temporary_work(self):
        with tempfile.TemporaryDirectory() as d:
            tmp = os.path.join(d, "tmp")
            os.mkdir(tmp)
            svc = Service(os.path.join(d, "store"), clean_env(TMPDIR=tmp))
            body = b"".join(b"%d,row %d,%d\n" % (i, i % 13, i * 7) for i in range(20000))
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=120)
            conn.request("PUT", "/kz9/up.csv", body=body, headers={"Host": "127.0.0.1"})
            time.sleep(0.5)  # the upload is being compressed (or done): either way it must end cleanly
            code, out, _ = svc.stop(timeout=300)
            self.assertEqual(code, 0)
            self.assertIn("\nstopped\n", out)  # the upload's decode lines may follow
            try:
                conn.getresponse().read()
            except (OSError, http.client.HTTPException):
                pass
            conn.close()
            self.assertEqual([n for n in os.listdir(tmp) if n.startswith("kz9cloud")], [])
            stored = os.path.join(d, "store", "up.csv.kz9")
            if os.path.exists(stored):  # a published object is whole
                r = subprocess.run([os.path.join(os.environ["KZ9_BIN_DIR"], "kz9"), "decompress", stored,
                                    os.path.join(d, "back.csv")], capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(open(os.path.join(d, "back.csv"), "rb").read(), body)
            self.assertEqual([n for n in os.listdir(os.path.join(d, "store")) if "kz9put" in n], [])

    def test_temporaries_of_an_upload_killed_midway_are_removed_at_the_next_start(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "store")
            svc = Service(root, clean_env())
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
            conn.putrequest("PUT", "/kz9/cut.bin")
            conn.putheader("Content-Length", str(8 * 1024 * 1024))
            conn.endheaders()
            conn.send(secrets.token_bytes(1024 * 1024))  # the rest never comes

            work = os.path.join(root, ".kz9:work")  # where the service keeps its temporaries

            def temporaries():
                return [n for n in os.listdir(work) if n.startswith(".kz9tmp-")] if os.path.isdir(work) else []
            deadline = time.monotonic() + 60
            while not temporaries() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(temporaries()), 1, os.listdir(root))
            svc.proc.kill()
            svc.proc.communicate(timeout=60)
            conn.close()
            self.assertEqual(len(temporaries()), 1)  # left by the killed process
            again = Service(root, clean_env())
            try:
                self.assertEqual(temporaries(), [])
                self.assertEqual(sorted(os.listdir(root)), [".kz9:work"])
                self.assertEqual(os.listdir(work), [])
            finally:
                self.assertEqual(again.stop()[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
