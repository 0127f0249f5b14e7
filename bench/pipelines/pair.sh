# Paired timing helpers of the pipeline benchmarks (sourced). Needs WORK
# (a scratch folder), RUNS and PIN (an array, maybe empty) set by the caller.

# One timed run of "$@": prints "wall cpu rss_kib".
timed() {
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
