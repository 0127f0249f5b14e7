#!/usr/bin/env bash
# Rewrites the golden set from the current build: the originals
# (make_inputs.py), one container per line of cases.txt, the damaged copies
# (damage.txt, damage.py) and the error each gives today. Run it only when
# a format change is meant; the golden test then proves every later change
# byte-identical.
#
#   tests/golden/regen.sh [BUILD_DIR]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kz9=$(realpath "${1:-$here/../../build}")/bin/kz9
cd "$here"
rm -rf original kz9 damaged
mkdir -p original kz9 damaged
python3 make_inputs.py original
grep -v '^#' cases.txt | while read -r name orig id args; do
  [ -n "$name" ] || continue
  args=${args//@SOURCE@/$(cd ../.. && pwd)}
  # shellcheck disable=SC2086  # the arguments are words
  "$kz9" compress $args "original/$orig" "kz9/$name.kz9" >/dev/null
  got=$(od -An -tu1 -j4 -N1 "kz9/$name.kz9" | tr -d ' ')
  [ "$got" = "$id" ] || { echo "$name: codec id $got, expected $id" >&2; exit 1; }
done
python3 damage.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >damaged/status.txt
for f in damaged/*.kz9; do
  name=$(basename "$f" .kz9)
  status=0
  "$kz9" decompress "$f" "$work/out" >/dev/null 2>"damaged/$name.err" || status=$?
  if [ "$status" = 0 ]; then
    # Damage that decodes today is not pinned.
    echo "$name: decodes without an error; left out" >&2
    rm -f "$f" "damaged/$name.err" "$work/out"
    continue
  fi
  echo "$name $status" >>damaged/status.txt
done
