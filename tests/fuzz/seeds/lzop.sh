#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# lzop files: Adler-32 and CRC-32 checksums or none, levels 1 and 9, stored
# blocks, more than one block.
set -eu
out=$1
command -v lzop >/dev/null 2>&1 || exit 0
i=0
while [ $i -lt 400 ]; do echo "line $i of the seed text, boot menu entry $((i % 7))"; i=$((i + 1)); done >"$out/text.tmp"
lzop -c "$out/text.tmp" >"$out/adler.lzo"
lzop --crc32 -c "$out/text.tmp" >"$out/crc.lzo"
lzop -F -9 -c "$out/text.tmp" >"$out/nosum.lzo"
head -c 2000 /dev/urandom | lzop -c >"$out/stored.lzo"
# Two blocks: more than 256 KiB of text.
for j in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do cat "$out/text.tmp"; done | lzop -c >"$out/blocks.lzo"
rm -f "$out/text.tmp"
