#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Btrfs seeds: volumes made by mkfs.btrfs --rootdir, then compacted below the
# fuzzer's 1 MiB cap: each chunk is cut to the part that holds data and moved
# next to the others, and the chunk items (system chunk array and chunk tree)
# are rewritten to the new places. Node checksums are left as they were.
set -eu
out=${1:?usage: btrfs.sh OUTDIR}
mkdir -p "$out"
command -v mkfs.btrfs >/dev/null 2>&1 || exit 0
command -v python3 >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-btrfs-seed.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
t=$tmp/tree
mkdir -p "$t/boot/sub" "$t/dir"
printf 'Hello from vorn.\n' >"$t/hello.txt"
printf 'set timeout=5\n' >"$t/boot/vorn.cfg"
head -c 9000 /dev/zero | tr '\0' 'v' >"$t/boot/sub/kernel"
: >"$t/empty"
i=0
while [ $i -lt 40 ]; do printf '%s\n' "$i" >"$t/dir/entry-$i"; i=$((i + 1)); done
ln -s hello.txt "$t/link"
ln -s /boot/sub "$t/abs-link"
ln -s loop-b "$t/loop-a"
ln -s loop-a "$t/loop-b"
truncate -s 70000 "$t/sparse"
# The default layout (no hole items) and one with hole items; then volumes
# with files compressed by zlib, LZO and zstd (inline and regular extents),
# written through a loop mount where that is possible.
for m in no-holes holes zlib lzo zstd; do
  features=
  [ "$m" = holes ] && features="-O ^no-holes"
  truncate -s 128M "$tmp/$m.img"
  # shellcheck disable=SC2086
  mkfs.btrfs -q -f -L seed -m single -d single $features --rootdir "$t" "$tmp/$m.img" \
    >/dev/null 2>&1 || continue
  case $m in
    zlib | lzo | zstd)
      mkdir -p "$tmp/mnt"
      mount -o "compress-force=$m" "$tmp/$m.img" "$tmp/mnt" >/dev/null 2>&1 || continue
      seq 1 30000 >"$tmp/mnt/seq.txt"
      head -c 3000 /dev/zero | tr '\0' 'c' >"$tmp/mnt/inline.txt"
      umount "$tmp/mnt" || { umount -l "$tmp/mnt"; continue; }
      ;;
  esac
  python3 - "$tmp/$m.img" "$out/$m.img" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
img = bytearray(open(src, "rb").read())
SB = 0x10000
nodesize = struct.unpack_from("<I", img, SB + 148)[0]
arr_size = struct.unpack_from("<I", img, SB + 160)[0]
chunk_root = struct.unpack_from("<Q", img, SB + 88)[0]

def chunks_in(buf, base, end):
    # (offset of the chunk item in buf, logical start) for each key + chunk item
    pos = base
    while pos < end:
        logical = struct.unpack_from("<Q", buf, pos + 9)[0]
        c = pos + 17
        n = struct.unpack_from("<H", buf, c + 44)[0]
        yield c, logical
        pos = c + 48 + 32 * n

sys_chunks = list(chunks_in(img, SB + 811, SB + 811 + arr_size))
def map_sys(logical):
    for c, start in sys_chunks:
        length = struct.unpack_from("<Q", img, c)[0]
        if start <= logical < start + length:
            return struct.unpack_from("<Q", img, c + 48 + 8)[0] + logical - start
    raise SystemExit("chunk root outside the system chunks")

leaf = map_sys(chunk_root)
assert img[leaf + 100] == 0, "chunk tree of more than one level"
nitems = struct.unpack_from("<I", img, leaf + 96)[0]
tree_chunks = []
for i in range(nitems):
    k = leaf + 101 + 25 * i
    oid, typ, off, doff, dsz = struct.unpack_from("<QBQII", img, k)
    if typ == 0xE4:
        tree_chunks.append((leaf + 101 + doff, off))

# The used length of each chunk: up to its last non-zero 4 KiB block.
new_place = {}
cursor = 0x11000
for c, start in tree_chunks:
    length = struct.unpack_from("<Q", img, c)[0]
    n = struct.unpack_from("<H", img, c + 44)[0]
    phys0 = struct.unpack_from("<Q", img, c + 48 + 8)[0]
    used = 0
    for b in range(0, length, 4096):
        if any(img[phys0 + b: phys0 + b + 4096]):
            used = b + 4096
    used = max(used, nodesize)
    places = []
    for s in range(n):
        places.append((struct.unpack_from("<Q", img, c + 48 + 32 * s + 8)[0], cursor))
        cursor += used
    new_place[start] = (used, places)

out = bytearray(cursor)
out[SB:SB + 4096] = img[SB:SB + 4096]
for start, (used, places) in new_place.items():
    for old, new in places:
        out[new:new + used] = img[old:old + used]

def patch(buf, c, start):
    used, places = new_place[start]
    struct.pack_into("<Q", buf, c, used)
    for s, (old, new) in enumerate(places):
        struct.pack_into("<Q", buf, c + 48 + 32 * s + 8, new)

for c, start in chunks_in(out, SB + 811, SB + 811 + arr_size):
    patch(out, c, start)
struct.pack_into("<Q", out, SB + 201 + 8, len(out))  # device size: no mirror copies
# The chunk tree leaf, in each of its new places.
sys_start = [s for c, s in sys_chunks if s <= chunk_root][-1]
for old, new in new_place[sys_start][1]:
    nl = new + (leaf - old) if old <= leaf < old + new_place[sys_start][0] else None
    if nl is None:
        continue
    for i in range(nitems):
        k = nl + 101 + 25 * i
        oid, typ, off, doff, dsz = struct.unpack_from("<QBQII", out, k)
        if typ == 0xE4:
            patch(out, nl + 101 + doff, off)
open(dst, "wb").write(out)
PY
done
