#!/usr/bin/env bash
# VCF genotype codec against xz -9 -T1 and BCF (bcftools view -Ob -l 9) on
# a generated VCF of about 110 MB with 500 samples.
# usage: bench/vcf/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
BUILD=${1:?build dir}
WORK=${2:-/tmp/kz9-bench-vcf}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
f="$WORK/samples.vcf"
[ -s "$f" ] || python3 "$HERE/gen_vcf.py" "$f" 110 500
echo "=== $(grep -vc '^#' "$f") variants, $(stat -c %s "$f") bytes"
"$BUILD/bench/vcf_codec_throughput" "$f"
s=$(date +%s.%N); x=$(xz -9 -T1 -c "$f" | wc -c); e=$(date +%s.%N)
echo "xz -9 -T1  $x bytes  $(echo "$e - $s" | bc) s"
s=$(date +%s.%N); bcftools view -Ob -l 9 -o "$WORK/samples.bcf" "$f"; e=$(date +%s.%N)
echo "BCF -l 9   $(stat -c %s "$WORK/samples.bcf") bytes  $(echo "$e - $s" | bc) s"
