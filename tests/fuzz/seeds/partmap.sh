#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Small disks with partition tables made by sfdisk and sgdisk: MBR with
# logical partitions, GPT, a GPT partition holding an MBR, and an Apple
# partition map (no standard tool here makes one, so its blocks are written
# out field by field).
set -eu
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if command -v sfdisk >/dev/null 2>&1; then
  truncate -s 256K "$tmp/mbr.img"
  sfdisk -q "$tmp/mbr.img" >/dev/null <<'T'
label: dos
start=8, size=64, type=83
start=80, size=40, type=c, bootable
start=128, size=300, type=5
start=136, size=50, type=83
start=200, size=60, type=82
start=280, size=100, type=83
T
  cp "$tmp/mbr.img" "$out/"
fi

if command -v sgdisk >/dev/null 2>&1; then
  truncate -s 256K "$tmp/gpt.img"
  sgdisk -a 1 -n 1:34:99 -t 1:ef00 -n 2:100:299 -t 2:8300 -n 3:300:470 -t 3:8200 \
    -c 1:EFI -c 2:root "$tmp/gpt.img" >/dev/null
  cp "$tmp/gpt.img" "$out/"
  if command -v sfdisk >/dev/null 2>&1; then
    # An MBR inside the second GPT partition (sector 100).
    truncate -s 100K "$tmp/inner.img"
    printf 'label: dos\nstart=4, size=20, type=83\nstart=30, size=40, type=83\n' |
      sfdisk -q "$tmp/inner.img" >/dev/null
    dd if="$tmp/inner.img" of="$tmp/gpt.img" bs=512 seek=100 count=1 conv=notrunc 2>/dev/null
    cp "$tmp/gpt.img" "$out/gpt-nested.img"
  fi
fi

# Apple: driver descriptor "ER" with 512-byte blocks, then three map entries
# "PM" (the map itself, two partitions).
byte() { printf "\\$(printf %03o $(($1 & 255)))"; }
be32() { byte $(($1 >> 24)); byte $(($1 >> 16)); byte $(($1 >> 8)); byte "$1"; }
entry() {  # first count name type
  {
    printf 'PM\0\0'
    be32 3
    be32 "$1"
    be32 "$2"
    printf '%-32s' "$3" | tr ' ' '\0'
    printf '%-32s' "$4" | tr ' ' '\0'
  } >"$tmp/e"
  truncate -s 512 "$tmp/e"
  cat "$tmp/e"
}
{
  printf 'ER\002\000'
  head -c 508 /dev/zero
  entry 1 3 Apple Apple_partition_map
  entry 8 64 disk Apple_HFS
  entry 80 100 other Apple_Free
} >"$tmp/apple.img"
truncate -s 128K "$tmp/apple.img"
cp "$tmp/apple.img" "$out/"
