#!/usr/bin/env bash
# How the output file is put in place, and what is left of it when a run fails, is interrupted
# or is killed; links planted by other users; a run under a limit of threads.
#
#   output_file_test.sh PROGRAM
#
# A file a rename may replace (new, ours, in a sticky folder too, the target of a symbolic link)
# gets a new inode; a file a rename may not replace (other hard links, another owner) keeps its
# inode and gets the result copied in. A failed or interrupted run leaves the previous contents
# and no temporary file. Parts that need root (another user, a mount) say so and are left out
# where the test cannot have it.
source "$(dirname "$0")/lib.sh"

printf 'p(X):-e(X,Y)\n\ne(A,B)\n1,2\n3,4\n' >in.txt
"$program" in.txt expected.txt >/dev/null 2>&1
python3 - <<'PY'
# A run of a few seconds: 36 million rows to write.
with open("slow.txt", "w") as f:
    f.write("p(X,Y):-a(X),a(Y)\n\na(A)\n")
    f.writelines(f"{i}\n" for i in range(6000))
PY

inode() { stat -c %i "$1"; }
same_content() { cmp -s expected.txt "$1" || fail "$2: content differs"; }
no_leftovers() { ! ls -A "$1" | grep -q '^\.ruletab-' || fail "$2: a temporary file was left in $1"; }

# --- Which way the result takes, by the kind of output ---------------------------------------

# A new file: created with the usual mode.
(umask 022 && "$program" in.txt new.txt >/dev/null 2>&1) || fail "new file: status"
same_content new.txt "new file"
[ "$(stat -c %a new.txt)" = 644 ] || fail "new file: mode $(stat -c %a new.txt)"

# A plain file of ours: replaced by a new file with its mode, less the setuid and setgid bits.
echo old >plain.txt
chmod 6751 plain.txt
before=$(inode plain.txt)
"$program" in.txt plain.txt >/dev/null 2>&1 || fail "plain: status"
same_content plain.txt plain
[ "$(inode plain.txt)" != "$before" ] || fail "plain: written in place, not replaced"
[ "$(stat -c %a plain.txt)" = 751 ] || fail "plain: mode $(stat -c %a plain.txt), not 751"

# Our own file in a sticky folder, as in /tmp: replaced all the same.
mkdir sticky && chmod 1777 sticky
echo old >sticky/out.txt
before=$(inode sticky/out.txt)
"$program" in.txt sticky/out.txt >/dev/null 2>&1 || fail "sticky folder: status"
same_content sticky/out.txt "sticky folder"
[ "$(inode sticky/out.txt)" != "$before" ] || fail "sticky folder: written in place, not replaced"

# Other hard links: the same file, seen through both names; the result is copied in.
echo old >linked.txt
ln linked.txt other-name.txt
before=$(inode linked.txt)
"$program" in.txt linked.txt >/dev/null 2>&1 || fail "hard link: status"
same_content linked.txt "hard link"
same_content other-name.txt "hard link (other name)"
[ "$(inode linked.txt)" = "$before" ] || fail "hard link: replaced, not copied in"

# A symbolic link to a file in another folder: it stays a link, and the target is replaced in
# its own folder.
mkdir links targets
echo old >targets/target.txt
ln -s ../targets/target.txt links/link.txt
"$program" in.txt links/link.txt >/dev/null 2>&1 || fail "symbolic link: status"
[ -L links/link.txt ] || fail "symbolic link: replaced by a file"
same_content targets/target.txt "symbolic link"
[ -z "$(ls -A links | grep -v '^link.txt$')" ] || fail "symbolic link: files left beside the link"

# A dangling symbolic link: its target is created.
ln -s created.txt dangling.txt
"$program" in.txt dangling.txt >/dev/null 2>&1 || fail "dangling link: status"
[ -L dangling.txt ] || fail "dangling link: replaced by a file"
same_content created.txt "dangling link"

# A file of another owner: copied in, so it keeps its owner.
if can_be_nobody; then
  echo old >theirs.txt
  chown nobody theirs.txt
  before=$(inode theirs.txt)
  "$program" in.txt theirs.txt >/dev/null 2>&1 || fail "other owner: status"
  same_content theirs.txt "other owner"
  [ "$(inode theirs.txt)" = "$before" ] && [ "$(stat -c %U theirs.txt)" = nobody ] ||
    fail "other owner: replaced, not copied in"
else
  echo "note: not root; the case of a file of another owner is left out"
fi

# --- Links planted in a shared folder ---------------------------------------------------------

if can_be_nobody; then
  mkdir shared && chmod 1777 shared
  echo precious >victim.txt
  as_nobody ln -s ../victim.txt shared/planted.txt
  as_nobody ln -s ../made.txt shared/dangling.txt
  for link in planted dangling; do
    "$program" in.txt "shared/$link.txt" >stdout.txt 2>stderr.txt
    status=$?
    [ "$status" = 1 ] || fail "planted $link link: status $status, not 1"
    grep -q "shared/$link.txt' owned by nobody" stderr.txt || fail "planted $link link: message $(cat stderr.txt)"
    [ ! -s stdout.txt ] || fail "planted $link link: something was written to standard output"
  done
  # The folder of --sql's job, planted as a link to a folder of the user's.
  mkdir victim-job
  as_nobody ln -s ../victim-job shared/job
  "$program" --sql=sqlite in.txt shared/job >/dev/null 2>stderr.txt
  status=$?
  [ "$status" = 1 ] || fail "planted job folder: status $status, not 1"
  grep -q "shared/job' owned by nobody" stderr.txt || fail "planted job folder: message $(cat stderr.txt)"
  [ -z "$(ls -A victim-job)" ] || fail "planted job folder: files were written into its target"
  [ "$(cat victim.txt)" = precious ] || fail "planted link: its target was overwritten"
  [ ! -e made.txt ] || fail "planted dangling link: its target was created"
  # A link of the running user in the same folder is followed.
  ln -s ../mine.txt shared/mine.txt
  "$program" in.txt shared/mine.txt >/dev/null 2>&1 || fail "own link in a shared folder: status"
  same_content mine.txt "own link in a shared folder"
else
  echo "note: not root; the links planted by another user are left out"
fi

# --- Faults: the previous contents survive, and nothing is left behind -------------------------

# Interrupted (SIGINT, SIGTERM) or killed (SIGKILL) while it runs: each way of putting the result
# in place keeps the previous file.
echo old >sticky/own.txt
echo old >two-links.txt && ln two-links.txt two-links-too.txt
for signal in INT TERM KILL; do
  for out in sticky/own.txt two-links.txt; do
    "$program" -q slow.txt "$out" >/dev/null 2>&1 &
    pid=$!
    sleep 0.4
    kill -s "$signal" "$pid"
    wait "$pid"
    status=$?
    [ "$status" -ge 128 ] || echo "note: the run into $out ended (status $status) before SIG$signal"
    [ "$status" -lt 128 ] || [ "$(cat "$out")" = old ] || fail "SIG$signal: $out lost its previous contents"
    no_leftovers "$(dirname "$out")" "SIG$signal"
  done
done

# A limit on the size of files: a message naming the file, status 1, the previous file kept.
for out in sticky/own.txt two-links.txt; do
  (ulimit -f 200 && "$program" -q slow.txt "$out" >/dev/null 2>stderr.txt)
  status=$?
  [ "$status" = 1 ] || fail "file size limit: status $status into $out"
  grep -q "cannot write output '$out': File too large" stderr.txt || fail "file size limit: message $(head -c 300 stderr.txt)"
  [ "$(cat "$out")" = old ] || fail "file size limit: $out lost its previous contents"
  no_leftovers "$(dirname "$out")" "file size limit"
done

# A full disk: a small file system of our own.
mkdir small
if mount -t tmpfs -o size=1m tmpfs small 2>/dev/null; then
  at_exit "umount '$scratch/small'"
  echo old >small/out.txt
  echo old >small/linked.txt && ln small/linked.txt small/linked-too.txt
  for out in small/out.txt small/linked.txt; do
    "$program" -q slow.txt "$out" >/dev/null 2>stderr.txt
    status=$?
    [ "$status" = 1 ] || fail "full disk: status $status into $out"
    grep -q "No space left on device" stderr.txt || fail "full disk: message $(head -c 300 stderr.txt)"
    [ "$(cat "$out")" = old ] || fail "full disk: $out lost its previous contents"
  done
  [ "$(ls -A small | sort | tr '\n' ' ')" = "linked-too.txt linked.txt out.txt " ] || fail "full disk: left $(ls -A small)"
  "$program" in.txt small/out.txt >/dev/null 2>&1 || fail "a small file system: status"
  same_content small/out.txt "a small file system"
else
  echo "note: no tmpfs can be mounted here; the full disk case is left out"
fi

# --- Threads that cannot be had ----------------------------------------------------------------

# Under a limit of processes a run goes on with the threads it got: the same bytes, never a hang.
python3 - <<'PY'
with open("wide.txt", "w") as f:
    f.write("p(X):-t(X,Y),Y>5\n\nt(A,B)\n")
    f.writelines(f"v{i},{i % 100}\n" for i in range(200000))
PY
"$program" -q --threads 1 wide.txt one-thread.txt >/dev/null 2>&1
if can_be_nobody; then
  # The program is copied where the other user can run it: the build may lie in a private folder.
  mkdir limited && chmod 777 limited && chmod 644 wide.txt && cp "$program" limited/ruletab
  # The limit counts every task of the user: room for the shell, the program and one thread more
  # than the user's other tasks already take.
  tasks=$(ps -L -u nobody --no-headers 2>/dev/null | wc -l)
  as_nobody bash -c "ulimit -u $((tasks + 4)) && timeout 120 limited/ruletab -q --threads 3 wide.txt limited/out.txt >/dev/null 2>limited/err.txt"
  status=$?
  [ "$status" = 0 ] || fail "a process limit, --threads 3: status $status $(head -c 300 limited/err.txt)"
  cmp -s one-thread.txt limited/out.txt || fail "a process limit, --threads 3: output differs"
else
  echo "note: not root; the run under a limit of processes is left out"
fi
if ldd "$program" 2>/dev/null | grep -q 'libasan\|libtsan'; then
  echo "note: built with a sanitizer; the run under an address-space limit is left out"
else
  (ulimit -v 1000000 && timeout 120 "$program" -q --threads 200 wide.txt many.txt >/dev/null 2>err.txt)
  status=$?
  [ "$status" = 0 ] || fail "ulimit -v 1000000, --threads 200: status $status $(head -c 300 err.txt)"
  cmp -s one-thread.txt many.txt || fail "ulimit -v 1000000, --threads 200: output differs"
fi

# --- A reader that closes standard output early: no message, the file in full, status 0 ---------
{ printf 'p(X):-e(X)\n\ne(A)\n'; seq 1 300000; } >big.txt
"$program" big.txt big-expected.txt >/dev/null 2>&1
"$program" big.txt big-out.txt 2>err.txt | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 0 ] || fail "closed pipe: status $status"
[ ! -s err.txt ] || fail "closed pipe: message $(head -c 200 err.txt)"
cmp -s big-expected.txt big-out.txt || fail "closed pipe: output file not written in full"

finish "output file"
