# What every shell test starts with: the program under test (the first argument, made absolute),
# a scratch folder of its own that it runs in, removed at the end, and fail() to note a failure.
#
#   source "$(dirname "$0")/lib.sh"   # then PROGRAM is $program
#   ...
#   finish NAME                        # prints "NAME: all passed" or exits 1
#
# at_exit CMD runs CMD before the scratch folder is removed (an unmount, a server stopped).
set -u
program=$(realpath "$1")
scratch=$(mktemp -d)
chmod 755 "$scratch"
exit_steps=()
at_exit() { exit_steps+=("$1"); }
run_exit_steps() {
  local step
  for step in "${exit_steps[@]}"; do eval "$step"; done
  cd / && chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"
}
trap run_exit_steps EXIT
cd "$scratch" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=1; }
finish() {
  [ "$failed" = 0 ] && echo "$1: all passed"
  exit "$failed"
}
# Runs the rest of the line as the unprivileged user nobody, where the test runs as root.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
can_be_nobody() { [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; }
