#!/usr/bin/env bash
# Hostile inputs: huge lines and headers, many rules, odd bytes, pipes and special files. Each
# must end with the specified output or a clear message and a non-zero status, never a crash.
source "$(dirname "$0")/lib.sh"
run() {  # expected-status input output: runs quietly, checks the status and that no signal ended it
  local expected=$1; shift
  "$program" -q "$@" </dev/null >stdout.txt 2>stderr.txt
  local status=$?
  [ "$status" -ge 128 ] && fail "$* ended by signal $((status - 128))"
  [ "$status" = "$expected" ] || fail "$* ended with status $status, expected $expected: $(head -c 300 stderr.txt)"
}

# A 100 MB line, as a rule and as a value.
head -c 100000000 /dev/zero | tr '\0' 'a' > line.txt
run 0 line.txt out.txt
[ "$(stat -c %s out.txt)" = $((100000000 * 2 + 6)) ] || fail "100 MB rule line: output size $(stat -c %s out.txt)"
{ printf 'p(X):-t(X)\n\nt(A)\n'; cat line.txt; } > value.txt
run 0 value.txt out.txt
grep -c '' out.txt | grep -q '^8$' || fail "100 MB value: $(grep -c '' out.txt) lines"
rm -f line.txt value.txt

# A header of 100,000 columns, used by a rule with one term per column.
python3 - <<'PY'
n = 100000
names = ",".join(f"c{i}" for i in range(n))
with open("wide.txt", "w") as f:
    f.write(f"p(v0,v99999):-t({','.join(f'v{i}' for i in range(n))})\n\nt({names})\n")
    f.write(",".join(str(i) for i in range(n)) + "\n")
PY
run 0 wide.txt out.txt
tail -n 3 out.txt | head -n 2 | tr '\n' ' ' | grep -q '^p(v0,v99999) 0,99999 $' || fail "wide header: $(tail -n 3 out.txt | head -c 200)"
"$program" -q --literal wide.txt lit.txt </dev/null >/dev/null 2>&1 && cmp -s out.txt lit.txt || fail "wide header: literal path differs"

# 100,000 rules.
python3 - <<'PY'
with open("rules.txt", "w") as f:
    for i in range(100000):
        f.write(f"p{i}(X):-q(X),X>{i % 7}\n")
    f.write("\nq(A)\n1\n5\n9\n")
PY
run 0 rules.txt out.txt
[ "$(grep -c '' out.txt)" -gt 300000 ] || fail "100,000 rules: $(grep -c '' out.txt) lines"
# ... and 100,000 rules to a fixpoint, each reading the table the one before it makes: the
# groups of rules that depend on each other are found in time linear in the rules.
python3 - <<'PY'
with open("chain.txt", "w") as f:
    for i in range(100000):
        f.write(f"r{i + 1}(X):-r{i}(X)\n")
    f.write("\nr0(A)\na\nb\n")
PY
run 0 --fixpoint chain.txt out.txt
[ "$(tail -n 4 out.txt | tr '\n' ' ')" = "r100000(X) a b  " ] || fail "100,000 rules to a fixpoint: $(tail -n 4 out.txt | head -c 200)"
# Why r100000(a) is there: a derivation 100,000 rules deep, through every rule of the file.
run 0 --fixpoint --format=json --why 'r100000(a)' chain.txt out.txt
grep -q '^{"question":"why","row":"r100000(a)","table":"r100000","values":\["a"\],"present":true' stderr.txt ||
  fail "why, 100,000 rules deep: $(head -c 300 stderr.txt)"
grep -q '"input_line":100003}' stderr.txt || fail "why, 100,000 rules deep: it does not reach the input"

# NUL bytes, bytes above 127, only carriage returns, no final line end.
printf 'p(X):-t(X)\n\nt(A)\na\0b\n\xff\xfe\x80\n' > bytes.txt
run 0 bytes.txt out.txt
printf 'p(X):-t(X)\n\nt(A)\na\0b\n\xff\xfe\x80\n\np(X)\na\0b\n\xff\xfe\x80\n\n' > want.txt
cmp -s out.txt want.txt || fail "NUL and high bytes: output differs"
head -c 100000 /dev/zero | tr '\0' '\r' > crs.txt
run 0 crs.txt out.txt
printf 'p(X):-t(X)\n\nt(A)\n1' > noend.txt
run 0 noend.txt out.txt
printf 'p(X):-t(X)\n\nt(A)\n1\n\np(X)\n1\n\n' | cmp -s - out.txt || fail "no final line end"

# A pipe as input, standard output and /dev/full as output.
printf 'p(X):-t(X)\n\nt(A)\n1\n' > small.txt
cat small.txt | "$program" /dev/stdin out.txt >stdout.txt 2>&1 || fail "input on a pipe"
cmp -s out.txt stdout.txt || fail "input on a pipe: output differs"
"$program" small.txt /dev/stdout 2>/dev/null | cat >twice.txt || fail "output to /dev/stdout"
cat out.txt out.txt | cmp -s - twice.txt || fail "output to /dev/stdout: not the output twice"
run 1 small.txt /dev/full

# Standard input a file already partly read: the input is what is left of it (a large rest is
# read in shares at once).
{ printf 'skipped\n'; cat small.txt; } > partly.txt
{ read -r _; "$program" - out.txt >/dev/null 2>&1; } < partly.txt || fail "input partly read"
"$program" small.txt want.txt >/dev/null 2>&1
cmp -s out.txt want.txt || fail "input partly read: output differs"
{ printf 'p(X):-t(X)\n\nt(A)\n'; head -c 20000000 /dev/zero | tr '\0' 'a'; printf '\n'; } > rest.txt
{ printf 'skipped\n'; cat rest.txt; } > partly.txt
"$program" -q rest.txt want.txt >/dev/null 2>&1 || fail "large rest: status $?"
{ read -r _; "$program" -q - out.txt >/dev/null 2>&1; } < partly.txt || fail "large input partly read"
cmp -s out.txt want.txt || fail "large input partly read: output differs"
rm -f partly.txt rest.txt want.txt

# A rule whose product cannot be held: a clear message naming the rule, status 1.
python3 - <<'PY'
with open("huge.txt", "w") as f:
    f.write("p(X,Y,Z):-a(X),a(Y),a(Z)\n\na(A)\n")
    f.writelines(f"{i}\n" for i in range(200000))
PY
printf 'previous\n' > kept.txt
run 1 huge.txt kept.txt
grep -q "out of memory evaluating rule 'p(X,Y,Z):-a(X),a(Y),a(Z)'" stderr.txt || fail "out of memory: $(head -c 300 stderr.txt)"
[ "$(cat kept.txt)" = previous ] || fail "out of memory: the previous output file was not kept"
ls -a | grep -q '^\.ruletab-' && fail "a temporary output file was left behind"

# Out of memory outside any rule, while the input is read or its tables interned (an
# address-space limit; the address sanitizer reserves far more at start, so a sanitized build
# leaves this out): a message and status 1, never an abort.
if ldd "$program" 2>/dev/null | grep -q libasan; then
  echo "note: built with the address sanitizer; the runs under a memory limit are left out"
else
  python3 - <<'PY'
with open("many.txt", "w") as f:
    f.write("p(X):-t(X,Y)\n\nt(A,B)\n")
    f.writelines(f"value{i},other{i}\n" for i in range(1500000))
PY
  for limit in 40000 120000; do
    (ulimit -v "$limit" && "$program" -q many.txt limited.txt >/dev/null 2>stderr.txt)
    status=$?
    [ "$status" = 1 ] || fail "under a limit of $limit KB: status $status, not 1: $(head -c 300 stderr.txt)"
    grep -q "out of memory" stderr.txt || fail "under a limit of $limit KB: no message: $(head -c 300 stderr.txt)"
    (ulimit -v "$limit" && "$program" -q --sql=sqlite many.txt job >/dev/null 2>stderr.txt)
    status=$?
    [ "$status" = 1 ] || fail "--sql under a limit of $limit KB: status $status, not 1: $(head -c 300 stderr.txt)"
  done

  # --why keeps every row with the rows it came from, before the run: a product whose history
  # cannot be held ends there, with a message and status 1, the previous output kept.
  python3 - <<'PY'
with open("product.txt", "w") as f:
    f.write("p(A,B,C,D,E,F):-t(A),t(B),t(C),t(D),t(E),t(F)\n\nt(X)\n")
    f.writelines(f"{i}\n" for i in range(30))
PY
  (ulimit -v 300000 && "$program" -q --why 'p(1,2,3,4,5,6)' product.txt kept.txt >/dev/null 2>stderr.txt)
  status=$?
  [ "$status" = 1 ] || fail "--why past the memory: status $status, not 1: $(head -c 300 stderr.txt)"
  grep -q "out of memory finding the answers to --why and --why-not" stderr.txt ||
    fail "--why past the memory: no message: $(head -c 300 stderr.txt)"
  [ "$(cat kept.txt)" = previous ] || fail "--why past the memory: the previous output file was not kept"
fi

exit "$failed"
