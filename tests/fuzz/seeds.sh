#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the run-time fuzz seeds: seeds.sh OUT [NAME...] runs each generator
# tests/fuzz/seeds/NAME.sh (all of them without names) as `sh NAME.sh OUT/NAME`.
# Generators read VORN_SOURCE_DIR and VORN_BUILD_DIR (module files, vorn.efi)
# and skip quietly what a missing tool or build product cannot make.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: seeds.sh OUT [NAME...]}
shift
export VORN_SOURCE_DIR=${VORN_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export VORN_BUILD_DIR=${VORN_BUILD_DIR:-$VORN_SOURCE_DIR/build}
# mtools refuses small images whose geometry it cannot check.
export MTOOLS_SKIP_CHECK=1

if [ $# -eq 0 ]; then
  for g in "$here"/seeds/*.sh; do
    [ -e "$g" ] || continue
    set -- "$@" "$(basename "$g" .sh)"
  done
fi

status=0
for name in "$@"; do
  g=$here/seeds/$name.sh
  [ -f "$g" ] || continue
  rm -rf "$out/$name"
  mkdir -p "$out/$name"
  if ! sh "$g" "$out/$name"; then
    echo "seeds.sh: generator $name failed" >&2
    status=1
  fi
done
exit $status
