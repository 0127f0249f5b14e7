#!/usr/bin/env python3
"""Writes a synthetic sshd syslog of realistic shape to standard output.

Sessions from a pool of clients (brute-force scanners, regular users with
keys or passwords, port scanners) interleave the way a busy internet-facing
host logs them: one pid per connection, several lines per session, time
moving forward by a few seconds. A small share of lines is not from sshd
or carries messages no template covers, so all three storage paths occur.

usage: gen_sshlog.py [--size-mb N] [--seed S]
"""
import argparse
import random
import sys

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DAYS_IN = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
USERS = ["root", "admin", "test", "user", "oracle", "postgres", "ubuntu", "git", "guest", "ftpuser",
         "support", "pi", "mysql", "nagios", "deploy", "jenkins", "hadoop", "www-data", "backup", "info"]
STAFF = ["alice", "bob", "carol", "dave", "erin", "frank"]
HOSTS = ["LabSZ", "LabSZ", "LabSZ", "gw-edge-01", "bastion"]
RDNS = ["static.vnpt.vn", "ip-{a}-{b}-{c}-{d}.ec2.internal", "{d}.{c}.{b}.{a}.broad.xw.sh.dynamic.163data.com.cn",
        "host-{a}-{b}.customer.example.net", "unknown.{c}.{d}.dsl.example.org"]
KEYS = ["RSA SHA256:{k}", "ED25519 SHA256:{k}", "ECDSA SHA256:{k}"]
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


class Clock:
    def __init__(self, rnd):
        self.rnd = rnd
        self.month, self.day, self.sec = 11, 1, 6 * 3600

    def tick(self):
        self.sec += self.rnd.choice((0, 0, 0, 1, 1, 2, 3))
        if self.sec >= 86400:
            self.sec -= 86400
            self.day += 1
            if self.day > DAYS_IN[self.month]:
                self.day, self.month = 1, (self.month + 1) % 12

    def stamp(self):
        h, rem = divmod(self.sec, 3600)
        m, s = divmod(rem, 60)
        return "%s %2d %02d:%02d:%02d" % (MONTHS[self.month], self.day, h, m, s)


def ip(rnd, pool):
    if pool and rnd.random() < 0.85:
        return rnd.choice(pool)
    return "%d.%d.%d.%d" % (rnd.randint(1, 223), rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(1, 254))


def brute_force(rnd, addr):
    port = rnd.randint(1024, 65535)
    user = rnd.choice(USERS)
    a, b, c, d = addr.split(".")
    out = []
    if rnd.random() < 0.3:
        name = rnd.choice(RDNS).format(a=a, b=b, c=c, d=d)
        out.append("reverse mapping checking getaddrinfo for %s [%s] failed - POSSIBLE BREAK-IN ATTEMPT!" % (name, addr))
    if user == "root" or rnd.random() < 0.2:
        out.append("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=%s"
                   % (addr, user))
        for _ in range(rnd.randint(1, 6)):
            out.append("Failed password for %s from %s port %d ssh2" % (user, addr, port))
        if rnd.random() < 0.5:
            out.append("error: maximum authentication attempts exceeded for %s from %s port %d ssh2 [preauth]"
                       % (user, addr, port))
            out.append("Disconnecting: Too many authentication failures [preauth]")
            out.append("PAM 5 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=%s"
                       % (addr, user))
            out.append("PAM service(sshd) ignoring max retries; 6 > 3")
            return out
    else:
        out.append("Invalid user %s from %s port %d" % (user, addr, port))
        out.append("input_userauth_request: invalid user %s [preauth]" % user)
        out.append("pam_unix(sshd:auth): check pass; user unknown")
        out.append("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s" % addr)
        out.append("Failed password for invalid user %s from %s port %d ssh2" % (user, addr, port))
    out.append("Received disconnect from %s port %d:11: Bye Bye [preauth]" % (addr, port))
    out.append("Disconnected from %s user %s %s port %d [preauth]"
               % ("invalid" if user not in ("root",) else "authenticating", user, addr, port))
    return out


def login(rnd, addr):
    port = rnd.randint(1024, 65535)
    user = rnd.choice(STAFF)
    uid = 1000 + STAFF.index(user)
    out = []
    if rnd.random() < 0.7:
        key = "".join(rnd.choice(B64) for _ in range(43))
        out.append("Accepted publickey for %s from %s port %d ssh2: %s" % (user, addr, port, rnd.choice(KEYS).format(k=key)))
    else:
        out.append("Accepted password for %s from %s port %d ssh2" % (user, addr, port))
    out.append("pam_unix(sshd:session): session opened for user %s(uid=%d) by (uid=0)" % (user, uid))
    if rnd.random() < 0.2:
        out.append("subsystem request for sftp by user %s" % user)
    out.append("Received disconnect from %s port %d:11: disconnected by user" % (addr, port))
    out.append("Disconnected from user %s %s port %d" % (user, addr, port))
    out.append("pam_unix(sshd:session): session closed for user %s" % user)
    return out


def scanner(rnd, addr):
    port = rnd.randint(1024, 65535)
    r = rnd.random()
    if r < 0.4:
        return ["Did not receive identification string from %s port %d" % (addr, port)]
    if r < 0.6:
        return ["Connection closed by %s port %d [preauth]" % (addr, port)]
    if r < 0.75:
        return ["error: kex_exchange_identification: Connection closed by remote host",
                "Connection closed by %s port %d" % (addr, port)]
    if r < 0.9:
        return ["Unable to negotiate with %s port %d: no matching key exchange method found. Their offer: "
                "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1 [preauth]"
                % (addr, port)]
    return ["Bad protocol version identification '\\003' from %s port %d" % (addr, port),
            "Connection reset by %s port %d [preauth]" % (addr, port)]


def other_line(rnd, clock, host):
    r = rnd.random()
    if r < 0.4:
        return "%s %s CRON[%d]: pam_unix(cron:session): session opened for user root by (uid=0)" % (
            clock.stamp(), host, rnd.randint(1000, 60000))
    if r < 0.7:
        return "%s %s kernel: [%d.%06d] TCP: request_sock_TCP: Possible SYN flooding on port 22." % (
            clock.stamp(), host, rnd.randint(100, 99999), rnd.randint(0, 999999))
    return "%s %s sshd[%d]: Corrupted MAC on input. [preauth]" % (clock.stamp(), host, rnd.randint(1000, 60000))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    target = int(args.size_mb * 1024 * 1024)
    clock = Clock(rnd)
    attackers = [ip(rnd, None) for _ in range(300)]
    staff_ips = ["10.0.%d.%d" % (rnd.randint(0, 9), rnd.randint(2, 250)) for _ in range(12)]
    pid = 2000
    active = []  # [pid, host, pending lines]
    written = 0
    out = sys.stdout
    buf = []
    while written < target:
        while len(active) < 6:
            pid += rnd.randint(1, 40)
            if pid > 65000:
                pid = 1200
            r = rnd.random()
            if r < 0.55:
                lines = brute_force(rnd, ip(rnd, attackers))
            elif r < 0.8:
                lines = scanner(rnd, ip(rnd, attackers))
            else:
                lines = login(rnd, rnd.choice(staff_ips))
            active.append([pid, rnd.choice(HOSTS), lines[::-1]])
        clock.tick()
        if rnd.random() < 0.01:
            line = other_line(rnd, clock, rnd.choice(HOSTS))
        else:
            k = rnd.randrange(len(active))
            sess = active[k]
            line = "%s %s sshd[%d]: %s" % (clock.stamp(), sess[1], sess[0], sess[2].pop())
            if not sess[2]:
                active.pop(k)
        buf.append(line)
        written += len(line) + 1
        if len(buf) >= 10000:
            out.write("\n".join(buf) + "\n")
            buf = []
    if buf:
        out.write("\n".join(buf) + "\n")


if __name__ == "__main__":
    main()
