#!/usr/bin/env bash
# The playground in headless chromium (page_test.mjs): the built site against the native
# program. Skips (status 77), saying why, when the site or the browser is not there; CI builds
# the site first (bash scripts/install-deps.sh wasm && cmake --preset wasm && cmake --build
# --preset wasm).
#
#   browser_test.sh RULETAB SQL_CASES SOURCE_ROOT
set -u
ruletab=$(realpath "$1")
sql_cases=$(realpath "$2")
root=$(realpath "$3")
site="$root/build/wasm/site"
here="$root/tests/web"
if [ ! -f "$site/ruletab.wasm" ]; then
  echo "SKIP: no browser build in $site; make it with: bash scripts/install-deps.sh wasm && cmake --preset wasm && cmake --build --preset wasm"
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: no chromium (/usr/bin/chromium); install it with: bash scripts/install-deps.sh wasm"
  exit 77
fi
if ! (cd "$here" && node --input-type=module -e "await import('puppeteer-core')") </dev/null >/dev/null 2>&1; then
  echo "SKIP: puppeteer-core is not installed in tests/web; install it with: bash scripts/install-deps.sh wasm"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Random programs of the differential generator, with the native output of each: 300 single
# passes and 50 fixpoints.
"$sql_cases" --dialect sqlite --out "$work/cases" --cases 300 --fixpoint-cases 50 --seed 1 >/dev/null
node "$here/page_test.mjs" "$site" "$ruletab" "$work/cases" "$root/build/wasm/screenshots"
