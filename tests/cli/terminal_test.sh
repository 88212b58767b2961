#!/usr/bin/env bash
# The program at a terminal, run under script(1): the progress line on a large input, colour in
# warnings (and none with NO_COLOR), and the pause waiting for a key. What reaches the output
# file must be the same bytes as without a terminal.
source "$(dirname "$0")/lib.sh"

# A run that lasts a while: the input arrives slowly through a pipe.
printf 'p(X):-big(X,Y)\n\nbig(A,B)\n' > head.txt
yes 'abcdefghijklmnop,qrstuvwxyz0123456789' | head -n 100000 > rows.txt
cat head.txt rows.txt > big.txt
"$program" big.txt plain.txt </dev/null >/dev/null 2>&1 || fail "plain run"
timeout 60 script -qfec "(cat head.txt; sleep 2; cat rows.txt) | '$program' /dev/stdin tty.txt >/dev/null" \
  screen.txt </dev/null >/dev/null
grep -q "ruletab: reading" screen.txt || fail "no progress line on the terminal"
python3 - screen.txt <<'PY' || fail "progress line not erased at the end"
import sys
screen = open(sys.argv[1], "rb").read()
last = screen.rfind(b"ruletab: ")
sys.exit(0 if last >= 0 and b"\r\x1b[K" in screen[last:] else 1)
PY
cmp -s plain.txt tty.txt || fail "output file differs under a terminal"
grep -q "ruletab:" tty.txt && fail "progress text in the output file"

# Colour in warnings at a terminal, none with NO_COLOR or off a terminal.
printf 'p(X):-q(X)\n\n' > warn.txt
timeout 60 script -qfec "$program warn.txt w.txt >/dev/null" colour.txt </dev/null >/dev/null
grep -q $'\033\\[1;35mwarning' colour.txt || fail "no colour at a terminal"
NO_COLOR=1 timeout 60 script -qfec "$program warn.txt w.txt >/dev/null" plain.txt </dev/null >/dev/null
grep -q $'\033' plain.txt && fail "colour despite NO_COLOR"
"$program" warn.txt w.txt </dev/null >/dev/null 2>off.txt
grep -q $'\033' off.txt && fail "colour off a terminal"

# The pause: with standard input and output at the terminal it waits for one key.
printf '\n' > empty.txt
(sleep 1; printf 'k') | timeout 60 script -qfec "$program empty.txt e.txt" pause.txt >/dev/null
status=$?
[ "$status" = 0 ] || fail "pause did not end on a key press (status $status)"
grep -q "Press any key to continue" pause.txt || fail "no pause prompt at a terminal"

exit "$failed"
