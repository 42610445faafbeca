#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Cuts fuzz seeds out of the volume fixtures (tests/volumes/mkvolumes.sh).

    volume-seeds.py FIXTURES OUT lvm|mdsuper

Each seed is 128 KiB, a whole device as the targets see it: the metadata the
readers need, its sizes and offsets rewritten so that everything they point
at lies inside the seed (the checksums, which the readers do not check, are
left as they were).
"""
import os
import struct
import sys

SEED = 128 << 10


def put(b, off, fmt, v):
    struct.pack_into(fmt, b, off, v)


def lvm_seed(path, base):
    with open(path, "rb") as f:
        f.seek(base)
        b = bytearray(f.read(SEED))
    for s in range(4):
        sec = b[512 * s:512 * s + 512]
        if sec[:8] == b"LABELONE":
            pvh = 512 * s + struct.unpack_from("<I", sec, 20)[0]
            break
    else:
        return None
    mda = struct.unpack_from("<Q", b, pvh + 72)[0]
    size = SEED - mda
    put(b, pvh + 80, "<Q", size)        # the metadata area's size
    put(b, mda + 32, "<Q", size)        # the circular buffer's size
    off, length = struct.unpack_from("<QQ", b, mda + 40)
    if off + length > size:
        return None
    return b


def md_seed(path, where, minor):
    """where: 'start' (1.1, 1.2) or 'end' (1.0, 0.90)."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        total = f.tell()
        f.seek(0 if where == "start" else total - SEED)
        b = bytearray(f.read(SEED))
    sectors = SEED // 512
    if minor == 90:
        sb = ((sectors & ~127) - 128) * 512
        put(b, sb + 4 * 8, "<I", 64)  # member size: 64 KiB before the superblock
        return b
    sb = {0: ((sectors - 16) & ~7) * 512, 1: 0, 2: 4096}[minor]
    data = 0 if minor == 0 else 16
    put(b, sb + 128, "<Q", data)       # data offset
    put(b, sb + 136, "<Q", 128)        # data size
    put(b, sb + 80, "<Q", 128)         # member size
    put(b, sb + 144, "<Q", sb // 512)  # superblock offset
    return b


def main():
    fx, out, kind = sys.argv[1:4]
    seeds = {}
    if kind == "lvm":
        seeds["pv-disk"] = lvm_seed(os.path.join(fx, "lvm-0.img"), 0)
        seeds["pv-partition"] = lvm_seed(os.path.join(fx, "lvm-1.img"), 1 << 20)
    else:
        for name, where, minor in [("r5-12", "start", 2), ("r6-12", "start", 2),
                                   ("r10f-12", "start", 2), ("r10o-12", "start", 2),
                                   ("r4-12", "start", 2), ("r0-12", "start", 2),
                                   ("r1-11", "start", 1), ("r5-11", "start", 1),
                                   ("r5-10", "end", 0), ("r1-10", "end", 0),
                                   ("r5-09", "end", 90), ("r1-09", "end", 90)]:
            seeds[name] = md_seed(os.path.join(fx, name + "-0.img"), where, minor)
    for name, b in seeds.items():
        if b is not None:
            with open(os.path.join(out, name + ".img"), "wb") as f:
                f.write(b)


main()
