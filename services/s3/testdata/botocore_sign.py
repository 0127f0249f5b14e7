"""Signs requests with botocore at a fixed time and prints what it made.

Reads a JSON array of requests on standard input, each a map with
"method", "url", "headers" (list of [name, value]), "access", "secret",
"region", "service", "amz_date" (YYYYMMDDTHHMMSSZ), "s3" (use the S3
signer, which adds x-amz-content-sha256) and optional "body". Prints a
JSON array with, per request, the header lines as a client sends them
(Host added from the URL when absent), botocore's canonical request,
string to sign and signature.
"""
import datetime
import json
import sys
import types
from urllib.parse import urlsplit

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

_real = datetime.datetime


def run(case):
    fixed = _real.strptime(case["amz_date"], "%Y%m%dT%H%M%SZ")

    class FixedClock(_real):
        @classmethod
        def utcnow(cls):
            return fixed

    botocore.auth.datetime = types.SimpleNamespace(datetime=FixedClock, timedelta=datetime.timedelta)
    base = botocore.auth.S3SigV4Auth if case.get("s3") else botocore.auth.SigV4Auth

    class Recording(base):
        def canonical_request(self, request):
            self.recorded_cr = super().canonical_request(request)
            return self.recorded_cr

        def string_to_sign(self, request, canonical_request):
            self.recorded_sts = super().string_to_sign(request, canonical_request)
            return self.recorded_sts

        def signature(self, string_to_sign, request):
            self.recorded_sig = super().signature(string_to_sign, request)
            return self.recorded_sig

    request = AWSRequest(method=case["method"], url=case["url"], data=case.get("body", "").encode())
    for name, value in case["headers"]:
        request.headers[name] = value
    auth = Recording(Credentials(case["access"], case["secret"]), case["service"], case["region"])
    auth.add_auth(request)
    lines = [[k, v] for k, v in request.headers.items()]
    if not any(k.lower() == "host" for k, _ in lines):
        lines.insert(0, ["Host", urlsplit(case["url"]).netloc])
    return {
        "headers": lines,
        "canonical_request": auth.recorded_cr,
        "string_to_sign": auth.recorded_sts,
        "signature": auth.recorded_sig,
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([run(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
