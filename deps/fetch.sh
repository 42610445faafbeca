#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fetches and unpacks a Debian source package for the freestanding builds of
# the dependencies: deps/fetch.sh PACKAGE DESTDIR prints the unpacked folder.
# The source stays outside the repository (DESTDIR is a build folder); an
# unpacked copy is reused. Needs a deb-src entry (scripts/deps.sh adds one).
set -euo pipefail
pkg=${1:?usage: fetch.sh PACKAGE DESTDIR}
dest=${2:?usage: fetch.sh PACKAGE DESTDIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
stamp="$dest/$pkg.dir"
if [ -f "$stamp" ] && [ -d "$(cat "$stamp")" ]; then
  cat "$stamp"
  exit 0
fi
work="$dest/$pkg.download"
rm -rf "$work"
mkdir -p "$work"
# One download at a time: parallel builds may ask for the same package.
exec 9>"$dest/.fetch.lock"
flock 9
( cd "$work" && apt-get source -qq --download-only "$pkg" >/dev/null 2>&1 ) || {
  echo "fetch.sh: apt-get source $pkg failed (is there a deb-src entry? run scripts/deps.sh)" >&2
  exit 1
}
dsc=$(ls "$work"/*.dsc | head -1)
name=$(basename "$dsc" .dsc)
out="$dest/$name"
rm -rf "$out"
dpkg-source --no-check -x "$dsc" "$out" >/dev/null
rm -rf "$work"
echo "$out" > "$stamp"
echo "$out"
