#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# ISO images of about 160 KiB made by xorriso from one small tree: Rock Ridge
# with Joliet (a long name and a long link in continuation areas, links of
# every kind), Joliet alone, and plain ISO 9660 names with a file of three
# extents.
set -eu
out=$1
command -v xorriso >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

t=$tmp/tree
mkdir -p "$t/boot/sub" "$t/many" "$t/multi"
printf 'hello\n' >"$t/hello.txt"
: >"$t/empty"
i=0
while [ $i -lt 300 ]; do
  printf 'line %04d of a file of many blocks\n' $i
  i=$((i + 1))
done >"$t/boot/sub/big.txt"
i=0
while [ $i -lt 40 ]; do
  printf '%d\n' $i >"$t/many/entry-$i"
  i=$((i + 1))
done
printf 'long\n' >"$t/$(python3 -c 'print("n" * 200)')"
ln -s hello.txt "$t/link"
ln -s /boot/sub "$t/dirlink"
ln -s ../hello.txt "$t/boot/up"
ln -s loop-b "$t/loop-a"
ln -s loop-a "$t/loop-b"
ln -s "$(python3 -c 'print("/".join(["d" * 150] * 4))')" "$t/longlink"
head -c 4096 /dev/zero | tr '\0' a >"$t/multi/part1"
head -c 2048 /dev/zero | tr '\0' b >"$t/multi/part2"
printf 'end\n' >"$t/multi/part3"

x="xorriso -as mkisofs -no-pad --modification-date=2024061512304500"
$x -R -J -V SEED_RR -o "$out/iso9660-rr-joliet.iso" "$t" >/dev/null 2>&1
$x -J --norock -V SEED_JOLIET -o "$out/iso9660-joliet.iso" "$t" >/dev/null 2>&1
$x --norock -V SEED_PLAIN -o "$tmp/plain.iso" "$t" >/dev/null 2>&1

# The three files of /MULTI become one of three extents: the first two
# records carry the multi-extent flag and all three the first one's name.
python3 - "$tmp/plain.iso" "$out/iso9660-multi-extent.iso" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
B = 2048
def records(blk, size):
    p = 0
    while p < size:
        at = blk * B + p
        if b[at] == 0:
            p = (p // B + 1) * B
            continue
        yield at
        p += b[at]
root = 16 * B + 156
blk, size = struct.unpack_from("<I", b, root + 2)[0], struct.unpack_from("<I", b, root + 10)[0]
multi = next(r for r in records(blk, size) if b[r + 33:r + 33 + b[r + 32]] == b"MULTI")
recs = list(records(struct.unpack_from("<I", b, multi + 2)[0], struct.unpack_from("<I", b, multi + 10)[0]))[2:]
for r in recs[:2]:
    b[r + 25] |= 0x80
for r in recs[1:]:
    b[r + 33:r + 41] = b"PART1.;1"
open(sys.argv[2], "wb").write(b)
PY
