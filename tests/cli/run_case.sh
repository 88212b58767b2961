#!/usr/bin/env bash
# Runs one end-to-end case folder against the program and compares what it wrote.
#
#   input             the input file, copied into a scratch folder as in.txt (may be absent)
#   args              the arguments on one line; default "in.txt out.txt"
#   setup             a bash snippet run in the scratch folder first (may be absent)
#   stdin             standard input of the run (default: none, /dev/null)
#   expected_output   the output file out.txt; when absent, out.txt must not exist afterwards
#   expected_stdout   standard output
#   expected_stderr   standard error, when the case checks it; times such as "(0.012 ms)" are
#                     compared as "(T ms)"
#   expected_status   the exit status; default 0
#   expected_input    in.txt as it must be afterwards, when the case checks that it survived
case_dir=$(realpath "$2")
source "$(dirname "$0")/lib.sh"

[ -f "$case_dir/input" ] && cp "$case_dir/input" "$scratch/in.txt"
args="in.txt out.txt"
[ -f "$case_dir/args" ] && args=$(cat "$case_dir/args")
[ -f "$case_dir/setup" ] && bash "$case_dir/setup"

stdin=/dev/null
[ -f "$case_dir/stdin" ] && stdin="$case_dir/stdin"
# shellcheck disable=SC2086
"$program" $args <"$stdin" >stdout.txt 2>stderr.txt
status=$?

expect_file() {  # expected actual label
  if ! cmp -s "$1" "$2"; then
    echo "--- $3 differs (expected, then actual):"
    diff <(od -c "$1") <(od -c "$2") | head -40
    failed=1
  fi
}
expected_status=0
[ -f "$case_dir/expected_status" ] && expected_status=$(cat "$case_dir/expected_status")
if [ "$status" != "$expected_status" ]; then
  echo "--- exit status $status, expected $expected_status"
  failed=1
fi
expect_file "$case_dir/expected_stdout" stdout.txt "standard output"
sed -E 's/\([0-9]+\.[0-9]+ ms\)/(T ms)/g' stderr.txt >stderr.masked
[ -f "$case_dir/expected_stderr" ] && expect_file "$case_dir/expected_stderr" stderr.masked "standard error"
[ -f "$case_dir/expected_input" ] && expect_file "$case_dir/expected_input" in.txt "input file"
if [ -f "$case_dir/expected_output" ]; then
  if [ -f out.txt ]; then expect_file "$case_dir/expected_output" out.txt "output file"
  else echo "--- no output file"; failed=1; fi
elif [ -e out.txt ]; then
  echo "--- an output file was written, none expected"
  failed=1
fi
if [ "$failed" != 0 ]; then
  echo "--- standard error was:"; head -c 2000 stderr.txt
fi
exit "$failed"
