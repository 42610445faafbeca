#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Seeds cut out of the volume fixtures that mdadm and lvm2 made in the fixture
# guest (tests/volumes/guest.sh; cached, so usually no guest runs here).
set -eu
out=$1
for tool in bash qemu-system-x86_64 python3 cpio; do
  command -v "$tool" >/dev/null 2>&1 || exit 0
done
src=${VORN_SOURCE_DIR:?}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-lvm-seeds.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
python3 "$src/tests/fs/mktree.py" "$tmp/tree" --entries 200 --big-mib 1 >/dev/null
bash -c '. "$1/tests/volumes/guest.sh" && volume_fixtures "$1/tests/volumes/mkvolumes.sh" "$2" "$3"' \
  sh "$src" "$tmp/fx" "$tmp/tree" >/dev/null 2>&1 || exit 0
python3 "$src/tests/fuzz/seeds/volume-seeds.py" "$tmp/fx" "$out" lvm
