#!/usr/bin/env bash
# Installs what building and testing ruletab needs and this machine lacks, from Debian's
# packages: CMake, Ninja, a C++ compiler and GoogleTest, and the extra packages named as
# arguments (.ci/run names those its sanitizer, fuzz and terminal tests need). Does nothing
# when everything is there; runs apt-get through sudo when not run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

missing=()
for package in cmake ninja-build g++ libgtest-dev "$@"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y "${missing[@]}"
