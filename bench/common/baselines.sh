#!/usr/bin/env bash
# Prints, per file, the size of `xz -9 -T1` and of `zstd -19` of the whole
# file: the general-purpose baselines the codec benchmarks compare with.
#   bash bench/common/baselines.sh FILE...
set -euo pipefail
printf '%-24s %12s %12s\n' file "xz -9 -T1" "zstd -19"
for f in "$@"; do
  printf '%-24s %12d %12d\n' "$(basename "$f")" "$(xz -9 -T1 -c "$f" | wc -c)" "$(zstd -19 -q -c "$f" | wc -c)"
done
