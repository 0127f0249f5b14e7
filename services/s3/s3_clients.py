"""Real S3 clients (Debian's awscli, s3cmd, and boto3 under Debian's
python3) against one of our S3 services on loopback, for the services'
client tests: the clients set up for a service, the checksums of every
object, and the table of requests that no route implements."""
import concurrent.futures
import datetime
import hashlib
import hmac
import http.client
import os
import subprocess

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

AWS = "/usr/bin/aws"
S3CMD = "/usr/bin/s3cmd"


def time_factor():
    """KZ9_TEST_TIME_FACTOR, the factor every limit against a hang is
    scaled by (a number of at least 1; anything else counts as 1)."""
    try:
        v = float(os.environ.get("KZ9_TEST_TIME_FACTOR", "1"))
    except ValueError:
        return 1.0
    return v if 1 <= v <= 1000 else 1.0


class S3Clients:
    """awscli, s3cmd and boto3 pointed at `url` with one key pair, their
    configuration files in `folder`. awscli keeps its own multipart
    threshold unless `multipart_threshold` is given, and tries each
    request once."""

    def __init__(self, url, port, access, secret, folder, multipart_threshold=None):
        self.url, self.port, self.access, self.secret = url, port, access, secret
        os.makedirs(folder, exist_ok=True)
        cfg = os.path.join(folder, "aws_config")
        with open(cfg, "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n")
            if multipart_threshold:
                f.write("  multipart_threshold = %s\n  multipart_chunksize = %s\n"
                        % (multipart_threshold, multipart_threshold))
        self.aws_env = dict(os.environ, AWS_CONFIG_FILE=cfg, AWS_SHARED_CREDENTIALS_FILE=os.devnull,
                            AWS_ACCESS_KEY_ID=access, AWS_SECRET_ACCESS_KEY=secret,
                            AWS_EC2_METADATA_DISABLED="true", AWS_PAGER="", AWS_MAX_ATTEMPTS="1")
        self.s3cfg = os.path.join(folder, "s3cfg")
        with open(self.s3cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\n"
                    "host_bucket = 127.0.0.1:%d\nuse_https = False\nsignature_v2 = False\n"
                    "bucket_location = us-east-1\n" % (access, secret, port, port))

    def aws(self, *args):
        return subprocess.run([AWS, "--endpoint-url", self.url, *args], env=self.aws_env, capture_output=True,
                              text=True, timeout=300)

    def s3cmd(self, *args):
        return subprocess.run([S3CMD, "-c", self.s3cfg, "--no-ssl", *args], capture_output=True, text=True,
                              timeout=300)

    def boto3(self):
        return boto3.session.Session().client(
            "s3", endpoint_url=self.url, aws_access_key_id=self.access, aws_secret_access_key=self.secret,
            region_name="us-east-1",
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    def checksums(self, bucket, skip=()):
        """SHA-256 of every listed object but those in `skip`, read back
        whole by GET."""
        s3 = self.boto3()
        sums = {}
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            for entry in page.get("Contents", []):
                if entry["Key"] in skip:
                    continue
                body = s3.get_object(Bucket=bucket, Key=entry["Key"])["Body"].read()
                assert len(body) == entry["Size"], (entry, len(body))
                sums[entry["Key"]] = hashlib.sha256(body).hexdigest()
        return sums


def parallel(*calls):
    """The results of the calls, run at once (each client is a process of
    its own, so the table takes the time of its slowest row)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(calls)) as pool:
        return [f.result() for f in [pool.submit(call) for call in calls]]


def refused_requests(clients, bucket, key):
    """The requests for what no route implements, each aimed at the object
    `key`: (name, outcome), where the outcome is the exit status of the
    command (boto3: 1 for a ClientError) and its error text. Every one must
    fail and change nothing."""
    def aws(*args):
        r = clients.aws(*args)
        return r.returncode, r.stdout + r.stderr

    def delete_objects():
        try:
            clients.boto3().delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": key}]})
            return 0, ""
        except ClientError as e:
            return 1, str(e)

    src = "s3://%s/%s" % (bucket, key)
    rows = [
        ("aws s3 mv", lambda: aws("s3", "mv", src, src + ".moved")),
        ("aws s3 cp bucket to bucket", lambda: aws("s3", "cp", src, src + ".copy")),
        ("s3api copy-object", lambda: aws("s3api", "copy-object", "--bucket", bucket, "--key", key + ".copy2",
                                          "--copy-source", "%s/%s" % (bucket, key))),
        ("s3api put-object-acl", lambda: aws("s3api", "put-object-acl", "--bucket", bucket, "--key", key,
                                             "--acl", "public-read")),
        ("s3api put-object-tagging", lambda: aws("s3api", "put-object-tagging", "--bucket", bucket, "--key", key,
                                                 "--tagging", "TagSet=[{Key=k,Value=v}]")),
        ("s3api delete-object-tagging", lambda: aws("s3api", "delete-object-tagging", "--bucket", bucket,
                                                    "--key", key)),
        ("boto3 delete_objects", delete_objects),
    ]
    return list(zip([name for name, _ in rows], parallel(*[call for _, call in rows])))


def signed_by_hand(port, access, secret, method, path, when, scope_day=None, body=b"", region="us-east-1",
                   service="s3"):
    """Sends one request signed here, apart from botocore and the services'
    own code: Signature Version 4 over host, x-amz-content-sha256 and
    x-amz-date, with `when` (a UTC datetime) as x-amz-date and `scope_day`
    (a date; the day of `when` by default) in the credential scope; the
    HMAC is right for that scope. `path` is sent as given, with no query.
    Returns the status and the body of the answer."""
    amz_date = when.strftime("%Y%m%dT%H%M%SZ")
    day = (scope_day or when.date()).strftime("%Y%m%d")
    host = "127.0.0.1:%d" % port
    payload = hashlib.sha256(body).hexdigest()
    names = "host;x-amz-content-sha256;x-amz-date"
    canonical = "\n".join([method, path, "", "host:" + host, "x-amz-content-sha256:" + payload,
                           "x-amz-date:" + amz_date, "", names, payload])
    scope = "%s/%s/%s/aws4_request" % (day, region, service)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (day, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for k, v in (("Host", host), ("x-amz-content-sha256", payload), ("x-amz-date", amz_date),
                 ("Authorization", "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s"
                  % (access, scope, names, signature)),
                 ("Content-Length", str(len(body)))):
        conn.putheader(k, v)
    conn.endheaders(body)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def scope_day_table(send):
    """The signing-key table every S3 service answers alike: `send(when,
    scope_day)` sends a signed request and returns (status, body). A
    signature whose scope is the day of its x-amz-date passes; one made
    with the key of the day before or after, its HMAC right for that
    scope, is refused with 403 naming the scope date. Returns the rows
    that went otherwise, as (scope day, status, body)."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    wrong = []
    for shift, want in ((0, 200), (-1, 403), (1, 403)):
        day = now.date() + datetime.timedelta(days=shift)
        status, data = send(now, day)
        words = b"credential scope date '%s' is not the day of x-amz-date" % day.strftime("%Y%m%d").encode()
        if status != want or (want == 403 and words not in data):
            wrong.append((str(day), status, data[:300]))
    return wrong

