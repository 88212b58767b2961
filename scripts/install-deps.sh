#!/usr/bin/env bash
# Installs what building and testing ruletab needs and this machine lacks, from Debian's
# packages: CMake, Ninja, a C++ compiler and GoogleTest, and the extra packages named as
# arguments (.ci/run names those its sanitizer, fuzz and terminal tests need). Does nothing
# when everything is there; runs apt-get through sudo when not run as root.
#
# The argument `duckdb` is no Debian package (Debian has no DuckDB): it installs Node and npm
# from Debian when missing, then DuckDB from npm into scripts/duckdb (@duckdb/node-api, pinned
# by its package-lock.json), for scripts/ruletab-duckdb, which runs the scripts of
# `ruletab --sql=duckdb`.
#
# The argument `wasm` installs what the browser build and its tests need: Debian's emscripten
# (and node-acorn, which its linker runs), chromium, Node and npm, then puppeteer-core from npm
# into tests/web (pinned by its package-lock.json), which drives chromium in the page's tests.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

duckdb=0
wasm=0
packages=(cmake ninja-build g++ libgtest-dev)
for arg in "$@"; do
  if [ "$arg" = duckdb ]; then duckdb=1; packages+=(nodejs npm)
  elif [ "$arg" = wasm ]; then wasm=1; packages+=(emscripten node-acorn chromium nodejs npm)
  else packages+=("$arg"); fi
done

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "$duckdb$wasm" != 00 ] && command -v node >/dev/null && command -v npm >/dev/null; then
  # Node from elsewhere (nvm, NodeSource) will do.
  missing=("${missing[@]/nodejs}")
  missing=("${missing[@]/npm}")
  read -r -a missing <<<"${missing[*]}"
fi

if [ "${#missing[@]}" -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "installing: ${missing[*]}"
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y "${missing[@]}"
fi

if [ "$duckdb" = 1 ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  if ! (cd "$here/duckdb" && node --input-type=module -e "await import('@duckdb/node-api')") \
       </dev/null >/dev/null 2>&1; then
    echo "installing DuckDB from npm into $here/duckdb"
    (cd "$here/duckdb" && npm ci --no-audit --no-fund </dev/null)
  fi
fi

if [ "$wasm" = 1 ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  web="$here/../tests/web"
  if ! (cd "$web" && node --input-type=module -e "await import('puppeteer-core')") </dev/null >/dev/null 2>&1; then
    echo "installing puppeteer-core from npm into tests/web"
    (cd "$web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund </dev/null)
  fi
fi
