#!/usr/bin/env bash
# How the output file is replaced, and a reader that closes standard output early.
#
#   output_file_test.sh PROGRAM
#
# A regular file of ours is replaced through a temporary file and a rename (a new inode); a
# file with other hard links, a symbolic link (a dangling one too: its target is created), a
# file in a sticky folder keep their identity and are written in place. A reader that stops
# reading early costs no message, and the output file is still written in full.
set -u
program=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

printf 'p(X):-e(X,Y)\n\ne(A,B)\n1,2\n3,4\n' >in.txt
"$program" in.txt expected.txt >/dev/null 2>&1

inode() { stat -c %i "$1"; }
same_content() { cmp -s expected.txt "$1" || fail "$2: content differs"; }

# A plain file of ours: replaced by a new file.
echo old >plain.txt
before=$(inode plain.txt)
"$program" in.txt plain.txt >/dev/null 2>&1 || fail "plain: status"
same_content plain.txt plain
[ "$(inode plain.txt)" != "$before" ] || fail "plain: written in place, not replaced"

# Other hard links: the same file, seen through both names.
echo old >linked.txt
ln linked.txt other-name.txt
"$program" in.txt linked.txt >/dev/null 2>&1 || fail "hard link: status"
same_content linked.txt "hard link"
same_content other-name.txt "hard link (other name)"

# A symbolic link: it stays a link, and its target gets the result.
echo old >target.txt
ln -s target.txt link.txt
"$program" in.txt link.txt >/dev/null 2>&1 || fail "symbolic link: status"
[ -L link.txt ] || fail "symbolic link: replaced by a file"
same_content target.txt "symbolic link"

# A dangling symbolic link: its target is created.
ln -s created.txt dangling.txt
"$program" in.txt dangling.txt >/dev/null 2>&1 || fail "dangling link: status"
[ -L dangling.txt ] || fail "dangling link: replaced by a file"
same_content created.txt "dangling link"

# A sticky folder, as /tmp is: written in place.
mkdir sticky && chmod 1777 sticky
echo old >sticky/out.txt
before=$(inode sticky/out.txt)
"$program" in.txt sticky/out.txt >/dev/null 2>&1 || fail "sticky folder: status"
same_content sticky/out.txt "sticky folder"
[ "$(inode sticky/out.txt)" = "$before" ] || fail "sticky folder: replaced, not written in place"

# A reader that closes standard output early: no message, the file in full, status 0.
{ printf 'p(X):-e(X)\n\ne(A)\n'; seq 1 300000; } >big.txt
"$program" big.txt big-expected.txt >/dev/null 2>&1
"$program" big.txt big-out.txt 2>err.txt | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 0 ] || fail "closed pipe: status $status"
[ ! -s err.txt ] || fail "closed pipe: message $(head -c 200 err.txt)"
cmp -s big-expected.txt big-out.txt || fail "closed pipe: output file not written in full"

[ "$failed" = 0 ] && echo "output file: all passed"
exit "$failed"
