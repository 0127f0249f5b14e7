#!/usr/bin/env bash
# Writes one generated sample input per domain into DIR, each about SIZE_MB
# megabytes: ssh (sshd syslog), log (application log), columnar/qcolumnar
# (CSV table), vcf (genotypes), jsondoc (one JSON document), json (NDJSON),
# osm (OSM XML). Deterministic (fixed seeds); awk only.
set -euo pipefail
DIR="${1:?usage: gen_inputs.sh DIR [SIZE_MB]}"
SIZE_MB="${2:-16}"
BYTES=$((SIZE_MB * 1048576))
mkdir -p "$DIR"

awk -v want="$BYTES" 'BEGIN {
  srand(11); split("root admin deploy backup git ubuntu oracle test postgres jenkins alice mkoch", u, " ");
  t = 6*3600; pid = 31200; n = 0
  while (n < want) {
    t += int(rand()*4); pid += int(rand()*3)
    ip = sprintf("%d.%d.%d.%d", 10+int(rand()*200), int(rand()*256), int(rand()*256), 1+int(rand()*254))
    port = 1024 + int(rand()*64000); usr = u[1+int(rand()*12)]; k = rand()
    if (k < .3) m = sprintf("Failed password for invalid user %s from %s port %d ssh2", usr, ip, port)
    else if (k < .5) m = sprintf("Failed password for root from %s port %d ssh2", ip, port)
    else if (k < .6) m = sprintf("Invalid user %s from %s port %d", usr, ip, port)
    else if (k < .7) m = sprintf("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=root", ip)
    else if (k < .8) m = sprintf("Received disconnect from %s port %d:11: Bye Bye [preauth]", ip, port)
    else if (k < .9) m = sprintf("Connection closed by %s port %d [preauth]", ip, port)
    else m = sprintf("Accepted publickey for deploy from %s port %d ssh2: ED25519 SHA256:%08x%08x", ip, port, int(rand()*2^31), int(rand()*2^31))
    line = sprintf("Mar %2d %02d:%02d:%02d gw01 sshd[%d]: %s", 3 + int(t/86400), int(t/3600)%24, int(t/60)%60, t%60, pid, m)
    print line; n += length(line) + 1
  }
}' > "$DIR/ssh.log"

awk -v want="$BYTES" 'BEGIN {
  srand(12); split("INFO INFO INFO INFO WARN ERROR DEBUG", lv, " "); split("/api/v1/users /api/v1/orders /health /api/v2/search /static/app.js", p, " ")
  ms = 0; n = 0
  while (n < want) {
    ms += int(rand()*50)
    line = sprintf("2026-03-03T%02d:%02d:%02d.%03dZ %s [worker-%d] request id=%08x path=%s status=%d took=%dms bytes=%d",
      int(ms/3600000)%24, int(ms/60000)%60, int(ms/1000)%60, ms%1000, lv[1+int(rand()*7)], int(rand()*16),
      int(rand()*2^31), p[1+int(rand()*5)], (rand() < .9 ? 200 : 500), int(rand()*900), int(rand()*70000))
    print line; n += length(line) + 1
  }
}' > "$DIR/app.log"

awk -v want="$BYTES" 'BEGIN {
  srand(13); print "ts,sensor,site,temp,humidity,status"; n = 0; ts = 1700000000
  split("north south east west", s, " "); split("ok ok ok ok warn fail", st, " ")
  while (n < want) {
    ts += int(rand()*3)
    line = sprintf("%d,s%03d,%s,%.2f,%d,%s", ts, int(rand()*200), s[1+int(rand()*4)], 15 + rand()*10, 30 + int(rand()*50), st[1+int(rand()*6)])
    print line; n += length(line) + 1
  }
}' > "$DIR/table.csv"

awk -v want="$BYTES" 'BEGIN {
  srand(14); print "##fileformat=VCFv4.2"; print "##contig=<ID=1>"
  printf "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"; for (i = 1; i <= 100; i++) printf "\tS%03d", i; print ""
  split("A C G T", b, " "); pos = 10000; n = 0
  while (n < want) {
    pos += 1 + int(rand()*300); r = b[1+int(rand()*4)]; a = b[1+int(rand()*4)]; if (a == r) a = (r == "A" ? "G" : "A")
    line = sprintf("1\t%d\t.\t%s\t%s\t%d\tPASS\tAC=%d\tGT", pos, r, a, 20+int(rand()*80), int(rand()*20))
    for (i = 1; i <= 100; i++) { x = rand(); line = line "\t" (x < .85 ? "0|0" : x < .93 ? "0|1" : x < .98 ? "1|0" : "1|1") }
    print line; n += length(line) + 1
  }
}' > "$DIR/calls.vcf"

awk -v want="$BYTES" 'BEGIN {
  srand(15); n = 0; id = 0
  while (n < want) {
    id++
    line = sprintf("{\"id\":%d,\"user\":\"u%04d\",\"event\":\"%s\",\"ts\":%d,\"amount\":%.2f,\"ok\":%s}", id, int(rand()*5000),
      (rand() < .5 ? "click" : "view"), 1700000000 + id*3, rand()*500, (rand() < .9 ? "true" : "false"))
    print line; n += length(line) + 1
  }
}' > "$DIR/events.ndjson"

awk '{ rows[NR] = $0 } END {
  print "{\"events\": ["; for (i = 1; i <= NR; i++) print "  " rows[i] (i < NR ? "," : ""); print "]}"
}' "$DIR/events.ndjson" > "$DIR/events.json"

awk -v want="$BYTES" 'BEGIN {
  srand(16); print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"; print "<osm version=\"0.6\" generator=\"gen\">"; id = 100000; n = 0
  while (n < want) {
    id += 1 + int(rand()*5)
    line = sprintf("  <node id=\"%d\" version=\"%d\" timestamp=\"2026-01-%02dT%02d:%02d:%02dZ\" uid=\"%d\" user=\"m%d\" changeset=\"%d\" lat=\"%.7f\" lon=\"%.7f\"/>",
      id, 1+int(rand()*4), 1+int(rand()*28), int(rand()*24), int(rand()*60), int(rand()*60), int(rand()*900), int(rand()*900), 9000000+int(rand()*100000), 48+rand(), 11+rand())
    print line; n += length(line) + 1
  }
  print "</osm>"
}' > "$DIR/map.osm"
