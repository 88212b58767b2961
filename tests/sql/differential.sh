#!/usr/bin/env bash
# The SQL back end against real engines: every case that sql_cases writes (the examples, the
# injection cases of tests/sql/cases and random programs) is run by ENGINE, and the output.txt
# its script writes must be byte-identical to ruletab's own output file.
#
#   tests/sql/differential.sh ENGINE SQL_CASES [--cases N] [--seed S] [--keep]
#
# ENGINE is sqlite, duckdb, postgres or postgres-sharded (PostgreSQL servers are started on
# free loopback ports in temporary folders and stopped afterwards). SQL_CASES is the built
# tests/sql_cases. Exit status 77 (a skip for ctest) when the engine is not installed here.
set -u
shopt -s nullglob
engine=$1
cases_bin=$2
shift 2
keep=0
options=()
for arg in "$@"; do
  if [ "$arg" = --keep ]; then keep=1; else options+=("$arg"); fi
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=engines.sh
source "$here/engines.sh"

if [[ " $(engines_available) " != *" $engine "* ]]; then
  echo "SKIP: the engine '$engine' is not installed here; 'bash tests/sql/engines.sh install' installs it"
  exit 77
fi
dialect=$engine
[ "$engine" = postgres-sharded ] && dialect=postgres

work=$(mktemp -d)
server=''
cleanup() {
  case $engine in
    postgres) [ -n "$server" ] && engines_stop_postgres "$server" >/dev/null 2>&1 ;;
    postgres-sharded) [ -n "$server" ] && engines_stop_sharded "$server" >/dev/null 2>&1 ;;
  esac
  [ -n "$server" ] && rm -rf "$server"
  if [ "$keep" = 1 ]; then echo "cases kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A port with `count` free ports from it on, on the loopback interface.
free_port() {
  local count=$1 port i taken
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    taken=0
    for ((i = 0; i < count; i++)); do
      (echo >"/dev/tcp/127.0.0.1/$((port + i))") 2>/dev/null && taken=1
    done
    [ "$taken" = 0 ] && { echo "$port"; return 0; }
  done
  return 1
}

if ! "$cases_bin" --dialect "$dialect" --out "$work/cases" "$root"/examples/*.txt \
       "$here"/cases/*.txt "${options[@]}" >"$work/list"; then
  echo "FAIL: sql_cases could not write every case"
  exit 1
fi
mapfile -t names <"$work/list"

port=''
if [ "$dialect" = postgres ]; then
  # A port found free may be taken before the server binds it: up to three tries.
  for try in 1 2 3; do
    [ -n "$server" ] && rm -rf "$server"
    server=$(mktemp -d)
    if [ "$engine" = postgres ]; then
      port=$(free_port 1) && engines_start_postgres "$server" "$port" && break
    else
      port=$(free_port 3) && engines_start_sharded "$server" "$port" && break
    fi
    [ "$try" = 3 ] && { echo "FAIL: cannot start the $engine server"; exit 1; }
  done
fi

errors=0
if [ "$engine" = duckdb ]; then
  folders=()
  for name in "${names[@]}"; do folders+=("$work/cases/$name"); done
  "$ENGINES_DUCKDB_RUNNER" "${folders[@]}" </dev/null 2>"$work/engine.log" || errors=1
elif [ "$engine" = sqlite ]; then
  for name in "${names[@]}"; do
    engines_run "$engine" "$work/cases/$name" >/dev/null 2>>"$work/engine.log" || errors=1
  done
else
  # One database for all cases, each in its own schema, its script run from its own folder;
  # on the sharded servers each case's tables are dropped from the shards after it.
  mkdir "$work/batch"
  for name in "${names[@]}"; do
    schema=case_${name//-/_}
    {
      printf '\\warn %s\n\\cd %s\n' "$name" "$work/cases/$name"
      printf 'CREATE SCHEMA %s;\nSET search_path TO %s, public;\n\\i script.sql\n' "$schema" "$schema"
      printf 'RESET search_path;\n'
      if [ "$engine" = postgres-sharded ]; then
        printf "SELECT dblink_exec('shard%s', 'DROP SCHEMA public CASCADE; CREATE SCHEMA public');\n" 1 2
        printf 'DROP SCHEMA %s CASCADE;\n' "$schema"
      fi
    } >>"$work/batch/script.sql"
  done
  engines_run "$engine" "$work/batch" "$port" >/dev/null 2>>"$work/engine.log" || errors=1
fi
[ "$errors" = 1 ] && { echo "engine errors:"; head -c 3000 "$work/engine.log"; }

passed=0
failed=0
for name in "${names[@]}"; do
  dir=$work/cases/$name
  if [ -f "$dir/output.txt" ] && cmp -s "$dir/expected.txt" "$dir/output.txt"; then
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  [ "$failed" -gt 5 ] && continue
  echo "--- $name: the output file differs"
  echo "--- input"
  head -c 2000 "$dir/input.txt"
  echo "--- diff expected output.txt"
  diff "$dir/expected.txt" "$dir/output.txt" 2>&1 | head -n 20
done
echo "$engine: $passed passed, $failed failed (sql_cases ${options[*]})"
[ "$failed" = 0 ] && [ "$errors" = 0 ]
