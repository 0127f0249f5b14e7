# Paired timing helpers of the pipeline benchmarks (sourced). Needs WORK
# (a scratch folder), RUNS and PIN (an array, maybe empty) set by the caller.

# One timed run of "$@": prints "wall cpu rss_kib". Wall and CPU are
# taken to the microsecond (time(1) prints only hundredths, too coarse for
# the small files); the peak memory is time(1)'s, whose own small process
# is the one the command replaces (a Python parent's would count instead).
timed() {
  python3 - "$WORK/rss" "${PIN[@]}" "$@" <<'PY' || { echo "failed: ${*}" >&2; return 1; }
import os, subprocess, sys, time
rss = sys.argv[1]
start = time.perf_counter()
child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss] + sys.argv[2:],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(child.pid, 0)
wall = time.perf_counter() - start
if status != 0:
    sys.exit(1)
with open(rss) as f:
    print("%.6f %.6f %s" % (wall, ru.ru_utime + ru.ru_stime, f.read().split()[-1]))
PY
}
med() {
  python3 - "${PIN[@]}" "$@" <<'PY' || { echo "failed: $*" >&2; return 1; }
import os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(child.pid, 0)
wall = time.perf_counter() - start
if status != 0:
    sys.exit(1)
print("%.6f %.6f %d" % (wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
PY
}
med() {
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "${PIN[@]}" "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2; return 1; }
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$WORK/time"
}
med() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# pair A-command B-command: runs them in turn RUNS times after one warm-up
# each; prints "wall-ratio cpu-ratio mib-A mib-B wall-A wall-B" (medians;
# the walls in seconds).
pair() {
  local a="$1" b="$2" i
  : > "$WORK/pairs"
  sh -c "$a" >/dev/null 2>&1; sh -c "$b" >/dev/null 2>&1
  for i in $(seq "$RUNS"); do
    read -r wa ca ma < <(timed sh -c "$a")
    read -r wb cb mb < <(timed sh -c "$b")
    echo "$wa $ca $ma $wb $cb $mb" >> "$WORK/pairs"
  done
  printf '%s %s %s %s %s %s\n' \
    "$(awk '{ printf "%.4f\n", ($4 > 0 ? $1 / $4 : 0) }' "$WORK/pairs" | med)" \
    "$(awk '{ printf "%.4f\n", ($5 > 0 ? $2 / $5 : 0) }' "$WORK/pairs" | med)" \
    "$(awk '{ print $3 }' "$WORK/pairs" | med)" "$(awk '{ print $6 }' "$WORK/pairs" | med)" \
    "$(awk '{ print $1 }' "$WORK/pairs" | med)" "$(awk '{ print $4 }' "$WORK/pairs" | med)"
}
mib() { awk -v k="$1" 'BEGIN { printf "%d", k / 1024 }'; }
fmt() { awk -v x="$1" 'BEGIN { printf "%.2f", x }'; }
