#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# FAT12, FAT16 and FAT32 volumes of a few hundred KiB made by mkfs.vfat and
# filled with mtools: long and short names, nested folders, files of one and
# of many clusters, an empty file, a label.
set -eu
out=$1
command -v mkfs.vfat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf 'hello\n' >"$tmp/hello.txt"
: >"$tmp/empty"
i=0
while [ $i -lt 700 ]; do
  printf 'line %04d of a file that spans several clusters\n' $i
  i=$((i + 1))
done >"$tmp/big.txt"

fill() {
  img=$1
  mcopy -i "$img" "$tmp/hello.txt" ::/HELLO.TXT
  mcopy -i "$img" "$tmp/empty" ::/empty
  mmd -i "$img" ::/boot ::/boot/Long\ Directory\ Name
  mcopy -i "$img" "$tmp/big.txt" "::/boot/Long Directory Name/A file with a long name.txt"
  mcopy -i "$img" "$tmp/hello.txt" "::/boot/Grüße.cfg"
}

mkfs.vfat -C -F 12 -n TINY -i 1234abcd "$tmp/fat12-tiny.img" 64 >/dev/null
mcopy -i "$tmp/fat12-tiny.img" "$tmp/hello.txt" ::/hello.txt
cp "$tmp/fat12-tiny.img" "$out/"

mkfs.vfat -C -F 12 -n LABEL12 -i 0badf00d "$tmp/fat12.img" 256 >/dev/null
fill "$tmp/fat12.img"
cp "$tmp/fat12.img" "$out/"

# FAT16 needs more clusters than fit in a small seed; the files sit at the
# start of the data area, so the volume is cut short after them.
mkfs.vfat -C -F 16 -s 1 -n LABEL16 -i 16161616 "$tmp/fat16.img" 2100 >/dev/null
fill "$tmp/fat16.img"
truncate -s 320K "$tmp/fat16.img"
cp "$tmp/fat16.img" "$out/"

# FAT32 likewise (mtools wants a real FAT32 cluster count), with one FAT.
mkfs.vfat -C -F 32 -s 1 -f 1 -n LABEL32 -i 32323232 "$tmp/fat32.img" 33800 >/dev/null
fill "$tmp/fat32.img"
truncate -s 400K "$tmp/fat32.img"
cp "$tmp/fat32.img" "$out/"

# 4096-byte logical sectors on a disk of 512-byte sectors.
if mkfs.vfat -C -F 12 -S 4096 -s 1 -i 40964096 "$tmp/fat12-4k.img" 256 >/dev/null 2>&1; then
  mcopy -i "$tmp/fat12-4k.img" "$tmp/big.txt" ::/big.txt
  cp "$tmp/fat12-4k.img" "$out/"
fi
