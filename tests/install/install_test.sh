#!/usr/bin/env bash
# The installed programs, as a user gets them.
#
#   install_test.sh install  BUILD PREFIX   cmake --install BUILD into PREFIX (emptied first)
#   install_test.sh programs BUILD PREFIX   the program table: what is installed, and every
#                                           program, kz9 subcommand and media operation answers
#                                           -h and --help with its usage and status 0
#   install_test.sh run      BUILD PREFIX   kz9 compress auto, decompress, page, arrow and sql,
#                                           and kz9_mcp, from PREFIX with nothing of BUILD on
#                                           their paths
#   install_test.sh cleanup  BUILD PREFIX   removes PREFIX
#
# Run from the source root (ctest does).
set -uo pipefail
step=$1 build=$2 prefix=$3
source_dir=$PWD

# The programs a user runs, and nothing else.
PROGRAMS="delta_kz9 kz9 kz9_arrow kz9_attest kz9_bundle kz9_cloud kz9_desktop kz9_doctor kz9_duckdb \
kz9_engines kz9_live kz9_mcp kz9_media kz9_migrate kz9_page kz9_sql kz9_table kz9_tier kz9_watch kz9reader \
kz9remote lakehouse_gate parquet_bridge s3_front sqlarchiver"
# Subcommands that no build provides: never offered, always "not installed".
OUTSIDE="brightfold-ai audit condition-monitor risk-tape evidence-capsule"

# A limit that only guards against a hang, scaled like the other tests'
# (KZ9_TEST_TIME_FACTOR, rounded up to whole seconds).
factor=${KZ9_TEST_TIME_FACTOR:-1}
[[ $factor =~ ^[0-9]+(\.[0-9]*)?$ ]] || factor=1
limit=$(awk -v f="$factor" 'BEGIN { t = 120 * (f < 1 ? 1 : f); print (t == int(t)) ? t : int(t) + 1 }')

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kz9-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command; $out holds its standard output, $err its standard error,
# $status its exit status.
run() {
  out=$("$@" 2>"$work/stderr" </dev/null)
  status=$?
  err=$(cat "$work/stderr")
}

# `$1` answers -h and --help (or only the one HELP names) with status 0,
# nothing on standard error, and a first line that is "usage: <name> ..."
# (or starts with the name alone); the rest of the words are the command.
answers_help() {
  local name=$1
  shift
  for h in ${HELP:---help -h}; do
    run "$@" "$h"
    local first=${out%%$'\n'*}
    [ "$status" = 0 ] || fail "$name $h: status $status: $err"
    [ -z "$err" ] || fail "$name $h: standard error: $err"
    case "$first" in
      "usage: $name" | "usage: $name "* | "$name "*) ;;
      *) fail "$name $h: first line does not name it: '$first'" ;;
    esac
  done
}

# The words between the braces of a usage line, one per line.
choices() { sed -n '1s/^[^{]*{\([^}]*\)}.*/\1/p' | tr ',' '\n'; }

case $step in
install)
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" --strip >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    fail "cmake --install"
  }
  ;;

programs)
  bin=$prefix/bin
  installed=$(ls "$bin" | tr '\n' ' ')
  want=$(echo $PROGRAMS | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$installed" = "$want" ] || fail "installed programs: $installed, expected: $want"
  for p in $PROGRAMS; do
    [ -x "$bin/$p" ] && answers_help "$p" "$bin/$p"
  done

  # Every subcommand kz9 offers (kz9_engines offers the same, it starts
  # more slowly), and none that does not run.
  run "$bin/kz9" --help
  subcommands=$(printf '%s\n' "$out" | choices)
  [ -n "$subcommands" ] || fail "kz9 --help lists no subcommands"
  for s in $subcommands; do answers_help "kz9 $s" "$bin/kz9" "$s"; done
  for prog in kz9 kz9_engines; do
    run "$bin/$prog" --help
    [ "$(printf '%s\n' "$out" | choices)" = "$subcommands" ] || fail "$prog --help offers other subcommands"
    for s in $OUTSIDE; do grep -qw -- "$s" <<<"$out" && fail "$prog --help offers $s"; done
  done
  # (kz9 hands these to kz9_engines, which answers.)
  for s in $OUTSIDE; do
    run "$bin/kz9" "$s" --help
    [ "$status" = 1 ] || fail "kz9 $s --help: status $status"
    [[ $err == "error: the "*" engine is not installed in this build ("*")" ]] || fail "kz9 $s --help: $err"
  done

  # Every media operation, as its own program and as kz9 media.
  run "$bin/kz9_media" --help
  ops=$(sed -n '1s/^usage: kz9_media \([a-z|]*\) .*/\1/p' <<<"$out" | tr '|' '\n')
  [ "$(echo $ops)" = "build info query get clip export redact verify" ] || fail "kz9_media --help: '$out'"
  for op in $ops; do
    answers_help "kz9_media $op" "$bin/kz9_media" "$op"
    HELP=--help answers_help "kz9 media $op" "$bin/kz9" media "$op"
  done
  ;;

run)
  cd "$work"
  export PATH=$prefix/bin:/usr/bin:/bin
  unset LD_LIBRARY_PATH
  # Nothing installed leans on the build tree: no path into it, and DuckDB
  # comes from the prefix.
  for f in "$prefix"/bin/*; do
    grep -qF "$build" "$f" && fail "$f names the build tree"
  done
  # ldd's whole output first: grep -q ends at its first match, and under
  # pipefail the SIGPIPE of an ldd still writing would fail the check.
  libs=$(ldd "$prefix/bin/kz9_engines")
  grep -qF "libduckdb.so => $prefix/bin/../lib/libduckdb.so" <<<"$libs" ||
    fail "kz9_engines does not load the prefix's DuckDB: $(grep duckdb <<<"$libs")"

  cp "$source_dir/samples/sshd.log" .
  run kz9 compress auto sshd.log s.kz9
  [ "$status" = 0 ] || fail "compress auto: $status: $err"
  # The installed kz9 finds the prefix's sshd templates by itself: every
  # line of the sample matches one (none does without them).
  run kz9 compress ssh sshd.log t.kz9
  [ "$status" = 0 ] || fail "compress ssh: $status: $err"
  lines=$(wc -l <sshd.log)
  [[ $out == *"'templated': $lines,"* ]] || fail "compress ssh does not use the installed templates: $out"
  run kz9 decompress t.kz9 t.log
  cmp -s sshd.log t.log || fail "decompress did not restore the templated sample"
  run kz9 compress ssh sshd.log none.kz9 --templates ''
  [[ $out == *"'templated': 0,"* ]] || fail "--templates '' still uses templates: $out"
  run kz9 decompress s.kz9 back.log
  [ "$status" = 0 ] || fail "decompress: $status: $err"
  cmp -s sshd.log back.log || fail "decompress did not restore the sample"

  awk 'BEGIN { print "id,city,amount"
               for (i = 1; i <= 3000; i++) printf "%d,%s,%d.%02d\n", i, (i % 3 ? "Oslo" : "Lima"), i * 7 % 1000, i % 100 }' >t.csv
  run kz9 compress auto t.csv t.kz9 --optimize query
  [ "$status" = 0 ] || fail "compress auto --optimize query: $status: $err"
  run kz9 sql t.kz9 "SELECT id, amount WHERE id BETWEEN 1000 AND 1004"
  [ "$status" = 0 ] || fail "sql: $status: $err"
  [ "$out" = "$(awk -F, '$1 >= 1000 && $1 <= 1004 { print $1 "," $3 }' t.csv)" ] || fail "sql rows: $out"
  run kz9 arrow t.kz9 t.feather --format feather
  [ "$status" = 0 ] || fail "arrow: $status: $err"
  [ "$(head -c 6 t.feather 2>/dev/null)" = ARROW1 ] && [ "$(tail -c 6 t.feather)" = ARROW1 ] ||
    fail "arrow wrote no Feather file"
  run kz9 page t.csv t.html
  [ "$status" = 0 ] || fail "page: $status: $err"
  # The page embeds the installed decoder (base64, so a third larger).
  wasm=$(stat -c %s "$prefix/share/kz9/demo/wasm/kz9_block.wasm")
  [ "$(stat -c %s t.html 2>/dev/null || echo 0)" -gt "$wasm" ] || fail "page: no decoder in t.html"

  # The MCP server runs the kz9 beside it.
  run bash -c 'printf "%s\n" \
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"0\"}}}" \
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}" \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"kz9_verify_integrity\",\"arguments\":{\"kz9_path\":\"s.kz9\"}}}" |
    timeout '"$limit"' kz9_mcp --root .'
  [[ $out == *"s.kz9: integrity OK"* ]] || fail "kz9_mcp: $out $err"
  ;;

cleanup)
  rm -rf "$prefix"
  ;;

*)
  echo "usage: install_test.sh install|programs|run|cleanup BUILD PREFIX" >&2
  exit 2
  ;;
esac

[ "$failures" = 0 ] || {
  echo "$failures check(s) failed" >&2
  exit 1
}
