#!/usr/bin/env bash
# The archiver against `psql -c "\copy (SELECT ...) TO STDOUT CSV" | xz -9 -T1`
# on generated PostgreSQL rows (id, time stamp, text, numeric): wall time,
# size, peak RSS at ROWS/10 and ROWS (flat as rows grow tenfold is the aim),
# then a selective query against `xz -dc | grep`, with the block bytes it
# read against all block bytes.
# A scratch PostgreSQL cluster on a free loopback port is started and
# removed (as root it runs as the postgres user).
# usage: bench/archiver/run.sh BUILD_DIR [ROWS (1000000)] [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
ROWS=${2:-1000000}
WORK=${3:-/tmp/kz9-bench-archiver}
BIN=$(pg_config --bindir)
rm -rf "$WORK" && mkdir -p "$WORK"
AS=()
if [ "$(id -u)" -eq 0 ]; then chown postgres "$WORK"; AS=(runuser -u postgres --); fi
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo bench > "$WORK/pw"; [ ${#AS[@]} -eq 0 ] || chown postgres "$WORK/pw"
"${AS[@]}" "$BIN/initdb" -A scram-sha-256 --pwfile="$WORK/pw" -U bench -D "$WORK/data" --no-sync -E UTF8 --locale=C >/dev/null
"${AS[@]}" "$BIN/pg_ctl" -D "$WORK/data" -l "$WORK/log" -o "-c listen_addresses=127.0.0.1 -p $PORT -k $WORK" -w start >/dev/null
trap '"${AS[@]}" "$BIN/pg_ctl" -D "$WORK/data" -m immediate -w stop >/dev/null; rm -rf "$WORK"' EXIT
export PGPASSWORD=bench
DSN="postgresql://bench@127.0.0.1:$PORT/postgres"
psql() { command psql -X -q -h 127.0.0.1 -p "$PORT" -U bench -d postgres "$@"; }

# Rows shaped like an application's event table.
make_table() {  # name rows
  psql -c "CREATE TABLE $1 (id bigint PRIMARY KEY, ts timestamp, msg text, amount numeric(12,2));
    INSERT INTO $1 SELECT i, timestamp '2024-01-01' + i * interval '3 seconds',
      (ARRAY['login ok','logout','purchase','view item','cart add','payment declined'])[1 + (i * 7) % 6]
        || ' user=u' || (i * 31) % 5000 || ' session=' || md5((i / 20)::text)::varchar(12),
      ((i * 37) % 100000) / 100.0 FROM generate_series(1, $2) AS i;"
}
timed() { /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" > "$WORK/out.txt" 2> "$WORK/err.txt"; cat "$WORK/time.txt"; }

for n in $((ROWS / 10)) "$ROWS"; do
  t="ev$n"
  make_table "$t" "$n"
  read -r w rss < <(timed "$BUILD/bin/sqlarchiver" archive --dsn "$DSN" --table "$t" --watermark id \
                      --before $((n + 1)) --out "$WORK/arch$n")
  size=$(find "$WORK/arch$n" -name '*.kz9' -printf '%s\n' | awk '{s+=$1} END {print s}')
  s=$(date +%s.%N)
  psql -c "\\copy (SELECT * FROM $t WHERE id < $((n + 1)) ORDER BY id) TO STDOUT CSV" | xz -9 -T1 > "$WORK/peer$n.xz"
  e=$(date +%s.%N)
  psize=$(stat -c %s "$WORK/peer$n.xz")
  pw=$(echo "$e - $s" | bc)
  echo "rows=$n: sqlarchiver ${w}s $size B (peak RSS ${rss} KB) | psql|xz -9 ${pw}s $psize B | size $(echo "scale=3; $size / $psize" | bc)x xz (aim 0.85x), wall $(echo "scale=2; $w / $pw" | bc)x"
done

# A selective query: one id range (0.1% of the rows).
n=$ROWS; lo=$((n / 2)); hi=$((lo + n / 1000))
read -r qw _ < <(timed "$BUILD/bin/sqlarchiver" query --out "$WORK/arch$n" --table "ev$n" --where "id=$lo..$hi" --limit $((n + 1)))
qrows=$(($(wc -l < "$WORK/out.txt") - 1))
s=$(date +%s.%N)
xz -dc "$WORK/peer$n.xz" | grep -E "^($(seq -s '|' "$lo" "$hi"))," | wc -l > /dev/null
e=$(date +%s.%N)
echo "query id=$lo..$hi: sqlarchiver ${qw}s ($qrows rows) | xz -dc|grep $(echo "$e - $s" | bc)s"
arch=$(find "$WORK/arch$n" -name '*.kz9' | head -1)
"$BUILD/bin/kz9" query "$arch" --where "0:$lo:$hi" --limit 1 2>&1 | grep -E "^# matched" || true
