#!/usr/bin/env bash
# Runs every example that README.md shows, so that what it shows stays what the program prints.
#
#   tests/readme_test.sh RULETAB SOURCE_ROOT
#
# An example is an indented block whose lines begin with "$ ": each such line is a command, run
# by bash in a scratch folder holding the files of examples/ and examples/tour/ with `ruletab`
# on the PATH,
# and the lines up to the next command are what it must print, standard output and standard
# error together. Times such as "(0.012 ms)" are compared as "(T ms)". Blocks without a "$ "
# line (the set-up commands, the usage line) are not run here: CI runs the set-up commands.
program=$(realpath "$1")
root=$(realpath "$2")
source "$(dirname "$0")/cli/lib.sh"

mkdir bin && ln -s "$program" bin/ruletab
cp "$root"/examples/*.txt "$root"/examples/tour/*.txt .
export PATH="$PWD/bin:$PATH"

# Times vary and a block ends where the README's next paragraph begins, so times are masked
# and empty lines at the end are not compared.
mask() { sed -E 's/\([0-9]+\.[0-9]+ ms\)/(T ms)/g' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }

# Splits the README's examples into numbered files: NNN.cmd (the command) and NNN.want (what it
# prints). An empty line belongs to the output when the block goes on after it.
python3 - "$root/README.md" <<'EOF'
import re, sys
text = open(sys.argv[1]).read().split('\n')
n = 0
i = 0
while i < len(text):
    line = text[i]
    if line.startswith('    $ '):
        n += 1
        want = []
        line = text[i]
        i += 1
        while i < len(text):
            nxt = text[i]
            if nxt.startswith('    $ '):
                break
            if nxt.startswith('    '):
                want.append(nxt[4:]); i += 1; continue
            if nxt == '':
                # an empty line belongs to the output when the block goes on after it
                j = i
                while j < len(text) and text[j] == '':
                    j += 1
                if j < len(text) and text[j].startswith('    ') and not text[j].startswith('    $ '):
                    want.extend([''] * (j - i)); i = j; continue
            break
        open('%03d.cmd' % n, 'w').write(line[6:] + '\n')
        open('%03d.want' % n, 'w').write(''.join(w + '\n' for w in want))
        continue
    i += 1
EOF

count=0
for cmd in [0-9][0-9][0-9].cmd; do
  [ -e "$cmd" ] || fail "README.md shows no example"
  count=$((count + 1))
  n=${cmd%.cmd}
  bash -c "$(cat "$cmd")" </dev/null 2>&1 | mask >"$n.got"
  if ! cmp -s <(mask <"$n.want") "$n.got"; then
    echo "README example $n differs: $(cat "$cmd")"
    diff <(mask <"$n.want") "$n.got" | head -20
    failed=1
  fi
done
echo "$count examples of README.md run"
finish "README examples"
