#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# XFS volumes made by mkfs.xfs, cut to the blocks in use (a few hundred KiB):
# version 5 with 1 KiB blocks, version 4 with 512-byte and 4 KiB blocks and no
# file types, filled through prototype files; and, where loop mounts work, a
# version 5 volume with a B+tree-mapped file and unwritten extents. The logs
# live on separate devices so that the data starts right after the metadata.
set -eu
out=$1
command -v mkfs.xfs >/dev/null 2>&1 && command -v xfs_db >/dev/null 2>&1 &&
  command -v python3 >/dev/null 2>&1 || exit 0
src=${VORN_SOURCE_DIR:?}
tmp=$(mktemp -d)
mnt=$tmp/mnt
loopdev=""
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt" || true; fi
  if [ -n "$loopdev" ]; then losetup -d "$loopdev" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# mkfs.xfs makes volumes below 300 MB only for its own test suite.
export TEST_DIR=$tmp TEST_DEV=$tmp/none QA_CHECK_FS=xfs

t=$tmp/tree
mkdir -p "$t/d/sub" "$t/many"
printf 'hello\n' >"$t/hello.txt"
: >"$t/empty"
i=0
while [ $i -lt 120 ]; do
  printf '%d\n' $i >"$t/many/file-$i"
  i=$((i + 1))
done
head -c 9000 /dev/urandom >"$t/d/sub/data.bin"
ln -s ../hello.txt "$t/d/up"
ln -s /d/sub "$t/abs"
ln -s "$(python3 -c 'print("./" * 300 + "hello.txt")')" "$t/long"
ln -s loop2 "$t/loop1"
ln -s loop1 "$t/loop2"

# cut IMAGE LOG: keeps the image up to the free space that runs to its end.
cut() {
  bs=$(xfs_db -r -l "$2" -c "sb 0" -c "p blocksize" "$1" | sed 's/.* = //')
  end=$(xfs_db -r -l "$2" -c "freesp -d" "$1" |
    awk '$1 == "0" && NF == 3 { last = $2 } END { print last }')
  [ -n "$end" ] || return 1
  truncate -s $(((end * bs + 4095) / 4096 * 4096)) "$1"
}

make() {  # NAME MKFS-OPTIONS
  truncate -s 16M "$tmp/log.img"
  rm -f "$tmp/$1.img"
  bash "$src/tests/xfs/mkimage.sh" -s 16M -p \
    -o "$2 -d agcount=1 -l logdev=$tmp/log.img -L $1" "$tmp/$1.img" "$t" 2>/dev/null
  cut "$tmp/$1.img" "$tmp/log.img"
  cp "$tmp/$1.img" "$out/"
}
make v5-1k "-b size=1024 -n size=4096"
make v4-512 "-m crc=0 -b size=512 -n ftype=0"
make v4-4k "-m crc=0 -n ftype=0"

# Mounted: a file of 100 extents between holes (a B+tree block map), and
# preallocated space.
if [ "$(id -u)" = 0 ] && losetup -f >/dev/null 2>&1; then
  truncate -s 16M "$tmp/log.img" "$tmp/mounted.img"
  mkfs.xfs -q -f -b size=1024 -d agcount=1 -l logdev="$tmp/log.img" -L mounted \
    "$tmp/mounted.img"
  loopdev=$(losetup -f --show "$tmp/log.img")
  mkdir "$mnt"
  mount -o loop,logdev="$loopdev" "$tmp/mounted.img" "$mnt"
  cp -r "$t/d" "$t/hello.txt" "$mnt/"
  python3 - "$mnt/frag.bin" <<'EOF'
import sys
with open(sys.argv[1], "wb") as f:
    for i in reversed(range(100)):
        f.seek(i * 2048)
        f.write(bytes([i]) * 1024)
EOF
  fallocate -l 64K "$mnt/prealloc.bin"
  umount "$mnt"
  losetup -d "$loopdev"
  loopdev=""
  cut "$tmp/mounted.img" "$tmp/log.img"
  cp "$tmp/mounted.img" "$out/"
fi
