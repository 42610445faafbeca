#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes an XFS image with mkfs.xfs and fills it from folders.
#
#   mkimage.sh [-s SIZE] [-o MKFS-OPTIONS] [-p] [-u PATH]... IMAGE DIR...
#
# -s  image size (sparse file; default 320M). mkfs.xfs refuses volumes below
#     300 MB unless it runs under its own test suite's variables, which are
#     set for smaller sizes.
# -o  options for mkfs.xfs (word-split).
# -p  fill the volume through a prototype file (mkfs.xfs -p) instead of a
#     loop mount; the only way for version 4 volumes, which the kernel no
#     longer mounts. Names with white space are left out.
# Mounted images also get /prealloc.bin: 1 MiB of fallocated (unwritten)
# space with 4 KiB of "P" written at 512 KiB.
# -u  a file of the image (repeatable; /prealloc.bin always) whose unwritten
#     extents are filled with 0xAA bytes on the disk after unmounting, so
#     that a reader returning stale bytes instead of zeros shows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
size=320M
opts=""
proto=0
unwritten=(/prealloc.bin)
while getopts "s:o:pu:" o; do
  case $o in
    s) size=$OPTARG ;;
    o) opts=$OPTARG ;;
    p) proto=1 ;;
    u) unwritten+=("$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
img=${1:?usage: mkimage.sh [-s SIZE] [-o MKFS-OPTIONS] [-p] [-u PATH]... IMAGE DIR...}
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-xfs-img.XXXXXX")
mnt=$work/mnt
mounted=0
cleanup() {
  if [ "$mounted" = 1 ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rm -f "$img"
truncate -s "$size" "$img"
bytes=$(stat -c %s "$img")
if [ "$bytes" -lt $((300 * 1000 * 1000)) ]; then
  export TEST_DIR=$work TEST_DEV=$img QA_CHECK_FS=xfs
fi

# shellcheck disable=SC2086
if [ "$proto" = 1 ]; then
  python3 "$here/mkproto.py" "$@" >"$work/proto" 2>"$work/proto.err"
  status=0
  mkfs.xfs -q -f $opts -p "$work/proto" "$img" >"$work/mkfs.err" 2>&1 || status=$?
  # Version 4 volumes draw a deprecation notice on every run.
  grep -v "deprecated" "$work/mkfs.err" >&2 || true
  exit $status
fi

mkfs.xfs -q -f $opts "$img"
mkdir "$mnt"
mount -o loop "$img" "$mnt"
mounted=1
for d in "$@"; do
  cp -a "$d/." "$mnt/"
done
fallocate -l 1M "$mnt/prealloc.bin"
head -c 4096 /dev/zero | tr '\0' P | dd of="$mnt/prealloc.bin" bs=4096 seek=128 conv=notrunc status=none
umount "$mnt"
mounted=0
# The loop device lets go of the image a little after the unmount; until it
# has, xfs_db may refuse the image (and says so on its standard output).
for _ in $(seq 100); do
  [ -z "$(losetup -j "$img")" ] && break
  sleep 0.1
done

# Stale bytes under the unwritten extents: "(AG/BLOCK) count N flag 1".
sbfield() {
  local out
  if ! out=$(xfs_db -r -c "sb 0" -c "p $1" "$img" 2>&1); then
    echo "mkimage.sh: xfs_db cannot read $img: $out" >&2
    return 1
  fi
  echo "${out##* = }"
}
agblocks=$(sbfield agblocks)
blocksize=$(sbfield blocksize)
for path in "${unwritten[@]}"; do
  xfs_db -r -c "path $path" -c "bmap" "$img"
done | python3 -c '
import re, sys
img, agblocks, bs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(img, "r+b") as f:
    for m in re.finditer(r"\((\d+)/(\d+)\) count (\d+) flag 1", sys.stdin.read()):
        ag, agbno, count = map(int, m.groups())
        f.seek((ag * agblocks + agbno) * bs)
        f.write(b"\xaa" * (count * bs))
' "$img" "$agblocks" "$blocksize"
