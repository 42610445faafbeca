#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Small ext2 and ext4 volumes (512 KiB) made by mke2fs -d: block maps
# and extent trees (one with a second level), a hashed directory, revision 0,
# meta block groups, 64bit descriptors with checksums, 4 KiB blocks, inline
# data (refused), and links of every kind.
set -eu
out=$1
command -v mkfs.ext4 >/dev/null 2>&1 && command -v e2fsck >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

t=$tmp/tree
mkdir -p "$t/boot" "$t/many" "$t/d/e/f"
printf 'hello\n' >"$t/hello.txt"
: >"$t/empty"
i=0
while [ $i -lt 80 ]; do
  printf 'entry %d\n' $i >"$t/many/entry-$i"
  i=$((i + 1))
done
seq 1 3000 >"$t/boot/big.txt"
printf 'deep\n' >"$t/d/e/f/deep.txt"
# Eight 1 KiB pieces 4 KiB apart: a hole before each, eight extents.
i=0
while [ $i -lt 8 ]; do
  head -c 1024 "$t/boot/big.txt" | dd of="$t/holes.bin" bs=4096 seek=$i conv=notrunc status=none
  i=$((i + 1))
done
long=$(printf 'x%.0s' $(seq 60))
printf 'sixty\n' >"$t/$long"
ln -s hello.txt "$t/rel"
ln -s /boot/big.txt "$t/abs"
ln -s ../hello.txt "$t/boot/up"
ln -s "$long" "$t/l60"
ln -s loop2 "$t/loop1"
ln -s loop1 "$t/loop2"

make() {  # NAME MKFS-ARGS...
  name=$1
  shift
  if "$@" -q -F -d "$t" "$tmp/$name.img" 512K >/dev/null 2>&1; then
    cp "$tmp/$name.img" "$out/"
  fi
}
make ext2-1k mkfs.ext2 -b 1024 -N 160 -I 128
make ext2-rev0 mkfs.ext2 -r 0 -b 1024 -N 160
make ext2-metabg mkfs.ext2 -b 1024 -g 256 -O meta_bg,^resize_inode -N 256 -I 128
make ext4-1k mkfs.ext4 -b 1024 -O ^has_journal -N 160
make ext4-64bit mkfs.ext4 -b 1024 -O ^has_journal,64bit,metadata_csum -N 160
make ext4-4k mkfs.ext4 -b 4096 -O ^has_journal -N 160
make ext4-inline mkfs.ext4 -b 1024 -O ^has_journal,inline_data -N 160
# The directories of several blocks become hashed ones.
for f in "$out/ext4-1k.img" "$out/ext4-64bit.img"; do
  [ -f "$f" ] || continue
  e2fsck -fyD "$f" >/dev/null 2>&1 || [ $? -le 1 ]
done
