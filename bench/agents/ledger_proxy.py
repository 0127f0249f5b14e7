#!/usr/bin/env python3
"""A counting pass-through in front of an S3 store on loopback, for the
ledger benchmark: forwards every request as it came (the Host header too,
so signatures hold) and adds up the body bytes of requests and answers
whose key is the bucket ledger or one of its parts. Prints its port on the
first line; on SIGTERM writes "requests ledger_bytes" to COUNT_FILE.
usage: ledger_proxy.py UPSTREAM_PORT COUNT_FILE"""
import http.client
import http.server
import signal
import socketserver
import sys
import threading
import urllib.parse

UPSTREAM = int(sys.argv[1])
COUNT_FILE = sys.argv[2]
LEDGER = ".kz9_tier_ledger.jsonl"
lock = threading.Lock()
totals = {"requests": 0, "ledger_bytes": 0}
local = threading.local()


def upstream():
    if getattr(local, "conn", None) is None:
        local.conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=600)
    return local.conn


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        is_ledger = "/" + LEDGER in path
        conn = upstream()
        try:
            conn.request(self.command, self.path, body=body, headers=dict(self.headers.items()))
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException):
            local.conn = None
            conn = upstream()
            conn.request(self.command, self.path, body=body, headers=dict(self.headers.items()))
            resp = conn.getresponse()
        data = resp.read()
        with lock:
            totals["requests"] += 1
            if is_ledger:
                totals["ledger_bytes"] += len(body) + (len(data) if self.command == "GET" else 0)
        self.send_response_only(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data) if self.command != "HEAD" else resp.getheader("Content-Length") or 0))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)

    def stop(*_):
        with open(COUNT_FILE, "w") as f:
            f.write("%d %d\n" % (totals["requests"], totals["ledger_bytes"]))
        sys.exit(0)
    signal.signal(signal.SIGTERM, stop)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
