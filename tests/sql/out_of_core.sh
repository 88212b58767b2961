#!/usr/bin/env bash
# Out of core: a rule whose result does not fit in the memory ruletab is given (a lowered
# address-space limit) ends ruletab with "out of memory" and the hint to --sql=duckdb; the
# script of --sql=duckdb, run by DuckDB with a memory limit below the size of that result,
# writes the output file that ruletab writes without the limit, byte for byte.
#
#   tests/sql/out_of_core.sh RULETAB [ROWS_PER_SIDE]
#
# The program joins two tables of ROWS_PER_SIDE rows (default 4000) on a key of 4 values:
# ROWS_PER_SIDE^2/4 rows of 30 bytes in the output (120 MB by default). Exit status 77 (a skip
# for ctest) when DuckDB is not installed.
set -u
ruletab=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
rows=${2:-4000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=engines.sh
source "$here/engines.sh"
if [[ " $(engines_available) " != *" duckdb "* ]]; then
  echo "SKIP: DuckDB is not installed here; 'bash tests/sql/engines.sh install' installs it"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

{
  echo "pair(X,Y):-a(X,K),b(K,Y)"
  echo
  echo "a(X,K)"
  for ((i = 0; i < rows; i++)); do printf 'x%013d,%d\n' "$i" $((i % 4)); done
  echo
  echo "b(K,Y)"
  for ((i = 0; i < rows; i++)); do printf '%d,y%013d\n' $((i % 4)) "$i"; done
} >in.txt

"$ruletab" -q in.txt expected.txt >/dev/null || fail "ruletab without a memory limit failed"
bytes=$(stat -c %s expected.txt)

# ruletab under a 120 MB address-space limit (it needs about 160 MB for this result): out of
# memory, with the hint. (The address
# sanitizer reserves terabytes of address space at start: a sanitized build skips this half.)
if ldd "$ruletab" 2>/dev/null | grep -q libasan; then
  echo "note: $ruletab is built with the address sanitizer; its run under a memory limit is left out"
else
  (ulimit -v 120000 && "$ruletab" -q in.txt limited.txt >/dev/null 2>stderr.txt)
  status=$?
  [ "$status" = 1 ] || fail "ruletab under the limit ended with status $status, not 1: $(head -c 300 stderr.txt)"
  grep -q "out of memory evaluating rule 'pair(X,Y):-a(X,K),b(K,Y)'" stderr.txt &&
    grep -q -- "--sql=duckdb" stderr.txt && grep -q "scripts/ruletab-duckdb FOLDER" stderr.txt ||
    fail "no out-of-memory message with the hint: $(cat stderr.txt)"
  # --sql evaluates the program only for the warnings of a run: under the same limit it notes
  # where they end and writes the job all the same.
  (ulimit -v 120000 && "$ruletab" --sql=duckdb in.txt limited-job 2>stderr.txt)
  status=$?
  [ "$status" = 0 ] && [ -f limited-job/script.sql ] && grep -q "note: the rows do not fit in memory" stderr.txt ||
    fail "--sql=duckdb under the limit ended with status $status: $(head -c 300 stderr.txt)"
fi

# DuckDB under a memory limit of 64 MB, below the result's size, on one thread (each thread
# holds buffers of its own); it spills to a folder and keeps its tables in a database file, as
# a run on data larger than memory would.
limit_mb=64
[ "$bytes" -gt $((limit_mb * 1024 * 1024)) ] || fail "the output ($bytes bytes) is not above the limit"
"$ruletab" -q --sql=duckdb in.txt job || fail "ruletab --sql=duckdb failed"
{
  echo "SET memory_limit = '${limit_mb}MB';"
  echo "SET threads = 1;"
  echo "SET temp_directory = 'spill';"
  echo "ATTACH 'work.duckdb' AS work;"
  echo "USE work;"
  cat job/script.sql
} >job/limited.sql && mv job/limited.sql job/script.sql
engines_run duckdb job || fail "DuckDB failed under a ${limit_mb} MB memory limit"
cmp expected.txt job/output.txt || fail "DuckDB's output.txt differs from ruletab's output file"
echo "PASS: ruletab ran out of memory under a 120 MB limit; DuckDB under ${limit_mb} MB wrote the same $bytes bytes"
