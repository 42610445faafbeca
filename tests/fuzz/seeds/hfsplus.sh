#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Bare HFS+ volumes of a few hundred KiB, cut by hfsimage.py from the Apple
# partition of ISO images that xorriso makes: 512- and 2048-byte blocks, a
# nested folder, links, a file of many blocks; the same volume with that file
# and the catalog spread over the extents-overflow tree, as HFSX, and inside
# an HFS wrapper made by hformat.
set -eu
out=$1
command -v xorriso >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 || exit 0
tool=$VORN_SOURCE_DIR/tests/hfsplus/hfsimage.py
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

t=$tmp/tree
mkdir -p "$t/boot/Sub Folder" "$t/many"
printf 'hello\n' >"$t/hello.txt"
: >"$t/empty"
printf 'colon\n' >"$t/a:b"
i=0
while [ $i -lt 300 ]; do
  printf 'line %04d of a file of many blocks\n' $i
  i=$((i + 1))
done >"$t/boot/Sub Folder/big.txt"
i=0
while [ $i -lt 40 ]; do
  printf '%d\n' $i >"$t/many/entry-$i"
  i=$((i + 1))
done
ln -s hello.txt "$t/link"
ln -s /boot/Sub\ Folder "$t/dirlink"
ln -s loop-b "$t/loop-a"
ln -s loop-a "$t/loop-b"

xorriso -as mkisofs -R -hfsplus -hfsplus-block-size 512 -hfsplus-serial-no 0123456789abcdef \
  -V SEED512 -o "$tmp/512.iso" "$t" >/dev/null 2>&1
xorriso -as mkisofs -R -hfsplus -V SEED2K -o "$tmp/2k.iso" "$t" >/dev/null 2>&1
python3 "$tool" extract "$tmp/512.iso" "$out/hfsplus-512.vol"
python3 "$tool" extract "$tmp/2k.iso" "$out/hfsplus-2k.vol"
python3 "$tool" fragment "$out/hfsplus-512.vol" "$out/hfsplus-overflow.vol" \
  --file "/boot/Sub Folder/big.txt:20" --catalog 9
python3 "$tool" hfsx "$out/hfsplus-512.vol" "$out/hfsx.vol"
if command -v hformat >/dev/null 2>&1; then
  python3 "$tool" wrap "$out/hfsplus-512.vol" "$out/hfs-wrapped.img"
fi
