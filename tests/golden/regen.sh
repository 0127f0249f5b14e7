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
# The copies marked "all" are pinned for every reading command too: what
# it writes (standard output and error together) and its exit status.
: >damaged/commands.txt
grep -v '^#' damage.txt | while read -r name _ _ all; do
  [ "$all" = all ] && [ -f "damaged/$name.kz9" ] || continue
  for cmd in query sql integrity; do
    case $cmd in
      query) args=(query "damaged/$name.kz9" --limit 1000000) ;;
      sql) args=(sql "damaged/$name.kz9" "SELECT *") ;;
      integrity) args=(integrity "damaged/$name.kz9") ;;
    esac
    status=0
    "$kz9" "${args[@]}" >"damaged/$name.$cmd.out" 2>&1 || status=$?
    echo "$name $cmd $status" >>damaged/commands.txt
  done
done
