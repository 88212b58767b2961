#!/usr/bin/env bash
# The command `ruletab --sql=DIALECT INPUT FOLDER` around the script: standard input as INPUT,
# '-' refused as the folder, an earlier job in the folder never left looking complete, the
# warnings of a run and --strict, the options a script cannot differ by, and --fixpoint run by
# sqlite and by the DuckDB runner scripts/ruletab-duckdb. The engines' own checks are left out
# (with a note) where an engine is not installed; the SQL differential tests run every engine on
# many programs.
#
#   tests/sql/job_test.sh RULETAB
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=../cli/lib.sh
source "$here/../cli/lib.sh" "$1"
# shellcheck source=engines.sh
source "$here/engines.sh"
engines=" $(engines_available) "
has() { [[ $engines == *" $1 "* ]]; }
has sqlite || echo "note: sqlite3 is not installed here: the scripts' runs on sqlite are left out"
has duckdb || echo "note: DuckDB is not installed here: the runs of scripts/ruletab-duckdb are left out"

printf 'reach(X,Y):-edge(X,Y)\nreach(X,Y):-reach(X,Z),edge(Z,Y)\n\nedge(A,B)\na,b\nb,c\nc,d\nd,e\n' >reach.txt
"$program" reach.txt once.txt >/dev/null 2>&1
"$program" --fixpoint reach.txt fixpoint.txt >/dev/null 2>&1
cmp -s once.txt fixpoint.txt && fail "the test's program reaches its fixpoint in one pass"

# Standard input as INPUT, with and without --fixpoint; the script is the one for the file.
"$program" --sql=sqlite reach.txt file-job 2>err.txt || fail "--sql on a file: $(cat err.txt)"
"$program" --sql=sqlite - stdin-job <reach.txt 2>err.txt || fail "--sql on standard input: $(cat err.txt)"
cmp -s file-job/script.sql stdin-job/script.sql && cmp -s file-job/t1.csv stdin-job/t1.csv ||
  fail "the job of standard input is not the job of the same file"
"$program" --fixpoint --sql=sqlite - fixpoint-job <reach.txt 2>err.txt || fail "--fixpoint --sql: $(cat err.txt)"
if has sqlite; then
  for job in stdin-job:once.txt fixpoint-job:fixpoint.txt; do
    engines_run sqlite "${job%%:*}" 2>err.txt || fail "sqlite ran ${job%%:*} with an error: $(cat err.txt)"
    cmp -s "${job#*:}" "${job%%:*}/output.txt" || fail "${job%%:*}/output.txt differs from ${job#*:}"
  done
fi

# Options that change nothing a script does: the same script.
for same in "--literal:" "--threads=1:" "--fixpoint=naive:--fixpoint" "--literal --fixpoint:--fixpoint"; do
  # shellcheck disable=SC2086
  "$program" ${same%%:*} --sql=postgres reach.txt with 2>/dev/null &&
    "$program" ${same#*:} --sql=postgres reach.txt without 2>/dev/null &&
    cmp -s with/script.sql without/script.sql || fail "'${same%%:*}' changes the script"
  rm -rf with without
done

# '-' is no folder: refused before anything is written, after '--' too.
for args in "--sql=sqlite reach.txt -" "--sql=sqlite -- reach.txt -" "--sql=sqlite - -"; do
  # shellcheck disable=SC2086
  "$program" $args </dev/null >out.txt 2>err.txt
  status=$?
  [ "$status" = 2 ] || fail "'$args' ended with status $status, not 2"
  grep -q "cannot be one" err.txt || fail "'$args': no message about '-': $(cat err.txt)"
  [ -e ./- ] && fail "'$args' made '-'"
  [ -s out.txt ] && fail "'$args' wrote to standard output"
  rm -rf ./-
done

# An earlier job in the folder: a refused job removes it, a new job leaves nothing of it behind.
printf 'p(X):-a(X)\n\na(A)\n1\n\nb(B)\n2\n\nc(C)\n3\n' >three.txt
"$program" --sql=sqlite three.txt job 2>/dev/null || fail "the first job failed"
echo 'an earlier output' >job/output.txt
printf 'p(X):-a(X)\n\na(A)\nx\0y\n' >nul.txt
"$program" --sql=sqlite nul.txt job >/dev/null 2>err.txt
status=$?
[ "$status" = 1 ] || fail "a NUL byte ended the job with status $status, not 1"
grep -q "a NUL byte" err.txt && grep -q "earlier job in 'job' was removed" err.txt ||
  fail "the refusal does not say what it did: $(cat err.txt)"
for name in script.sql output.txt text.csv t1.csv t2.csv t3.csv; do
  [ -e "job/$name" ] && fail "the refused job left the earlier job/$name"
done
echo 'mine' >job/notes.txt
"$program" --sql=sqlite three.txt job 2>/dev/null && echo 'an earlier output' >job/output.txt &&
  "$program" --sql=sqlite reach.txt job 2>/dev/null || fail "a job over an earlier one failed"
[ -e job/output.txt ] && fail "the earlier job's output.txt stayed beside the new script"
[ -e job/t2.csv ] || [ -e job/t3.csv ] && fail "the earlier job's data files stayed"
cmp -s job/script.sql file-job/script.sql || fail "the new job's script is not the one for its input"
[ "$(cat job/notes.txt 2>/dev/null)" = mine ] || fail "a file that is no job's was removed"

# The warnings of a run, data-dependent ones included, and --strict; -q silences them.
printf "b1(C):-ord(O,C,'shipped')\nlt(X,Y):-ord(X,C,S),ord(Y,D,T),C<D\n\nord(O,C,S)\n1,c1,shipped\n2,c2,'paid'\n" >warn.txt
for fixpoint in "" --fixpoint; do
  "$program" $fixpoint warn.txt run.txt >/dev/null 2>run-err.txt
  "$program" $fixpoint --sql=duckdb warn.txt wjob 2>sql-err.txt || fail "--sql $fixpoint on warnings failed"
  grep -q "keeps its quotes" run-err.txt && grep -q "compared nothing in" run-err.txt ||
    fail "the test's program gives no warning that needs rows: $(cat run-err.txt)"
  cmp -s run-err.txt sql-err.txt || fail "--sql $fixpoint warns otherwise than a run: $(diff run-err.txt sql-err.txt)"
  "$program" $fixpoint --strict --sql=duckdb warn.txt wjob 2>/dev/null
  status=$?
  [ "$status" = 3 ] || fail "--strict --sql $fixpoint ended with status $status after warnings, not 3"
  "$program" $fixpoint -q --strict --sql=duckdb warn.txt wjob 2>quiet-err.txt
  [ $? = 3 ] && [ ! -s quiet-err.txt ] || fail "-q --strict --sql $fixpoint: $(cat quiet-err.txt)"
done
"$program" --strict --sql=duckdb reach.txt wjob 2>/dev/null || fail "--strict --sql without warnings did not end with 0"

# --fixpoint on DuckDB: the runner repeats the passes; a client that runs the file once fails.
if has duckdb; then
  "$program" --fixpoint --sql=duckdb reach.txt duck 2>/dev/null || fail "--fixpoint --sql=duckdb failed"
  "$root/scripts/ruletab-duckdb" duck 2>err.txt || fail "scripts/ruletab-duckdb failed: $(cat err.txt)"
  cmp -s fixpoint.txt duck/output.txt || fail "DuckDB's fixpoint differs from ruletab --fixpoint's"
  rm duck/output.txt
  grep -v '^-- ruletab: repeat' duck/script.sql >duck/once.sql
  "$root/scripts/ruletab-duckdb" duck/once.sql 2>err.txt && fail "the passes run once did not fail"
  grep -q "run this script with scripts/ruletab-duckdb" err.txt || fail "no hint at the runner: $(cat err.txt)"
fi
finish job_test
