#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Damages copies of the volume fixtures in place, for the damaged-metadata tests.

    damage.py IMAGE[,IMAGE...] KIND ARG...

Kinds:
  md1 OFFSET SIZE VALUE      a field of the md 1.2 superblock (4 KiB in)
  md09 WORD VALUE            a 32-bit word of the md 0.90 superblock
  pvh OFFSET SIZE VALUE      a field of the LVM physical volume header
                             (negative OFFSET: in the label before it)
  mda OFFSET SIZE VALUE      a field of the LVM metadata area header
  text OLD NEW               the first OLD of the current LVM metadata text
                             replaced by NEW (the recorded text size follows)
  textsize N                 the recorded size of the LVM text set to N
  nulvgid                    a NUL byte inside the group's id (still 38 bytes)
  nestlist N                 "flags = []" made N lists deep
  nestsection N              "flags = []" replaced by N nested sections
  wrap                       the LVM text moved so that it wraps round the end
                             of the circular buffer (a valid layout)
VALUE may be negative (stored as two's complement) or hexadecimal.
"""
import struct
import sys

FMT = {1: "<B", 2: "<H", 4: "<I", 8: "<Q"}


def put(f, off, size, value):
    value = int(value, 0)
    if value < 0:
        value += 1 << (8 * size)
    f.seek(off)
    f.write(struct.pack(FMT[size], value))


def lvm_places(f):
    """(pv header offset, mda offset, mda size), all from the start of the file.

    The label is looked for on the whole disk and in a partition starting at
    1 MiB (the GPT member of the fixtures)."""
    for base in (0, 1 << 20):
        for s in range(4):
            f.seek(base + 512 * s)
            sec = f.read(512)
            if sec[:8] == b"LABELONE" and sec[24:32] == b"LVM2 001":
                pvh = base + 512 * s + struct.unpack_from("<I", sec, 20)[0]
                f.seek(pvh + 72)
                mda, mda_size = struct.unpack("<QQ", f.read(16))
                return pvh, base + mda, mda_size
    sys.exit("damage.py: no LVM label")


def text_place(f, mda):
    f.seek(mda + 40)
    return struct.unpack("<QQ", f.read(16))


def damage_text(f, old, new):
    _, mda, _ = lvm_places(f)
    off, size = text_place(f, mda)
    f.seek(mda + off)
    text = f.read(size)
    if old.encode() not in text:
        sys.exit(f"damage.py: no {old!r} in the metadata text")
    text = text.replace(old.encode(), new.encode(), 1)
    f.seek(mda + off)
    f.write(text)
    put(f, mda + 48, 8, str(len(text)))


def damage(path, kind, args):
    with open(path, "r+b") as f:
        if kind == "md1":
            put(f, 4096 + int(args[0], 0), int(args[1]), args[2])
        elif kind == "md09":
            f.seek(0, 2)
            size = f.tell() // 512
            sb = ((size & ~127) - 128) * 512
            put(f, sb + 4 * int(args[0], 0), 4, args[1])
        elif kind == "pvh":
            pvh, _, _ = lvm_places(f)
            put(f, pvh + int(args[0], 0), int(args[1]), args[2])
        elif kind == "mda":
            _, mda, _ = lvm_places(f)
            put(f, mda + int(args[0], 0), int(args[1]), args[2])
        elif kind == "nulvgid":
            _, mda, _ = lvm_places(f)
            off, size = text_place(f, mda)
            f.seek(mda + off)
            text = f.read(size)
            at = text.index(b'id = "') + len('id = "') + 3
            f.seek(mda + off + at)
            f.write(b"\0")
        elif kind in ("nestlist", "nestsection"):
            n = int(args[0])
            new = "flags = " + "[" * n + "]" * n if kind == "nestlist" else "a {" * n + "}" * n
            damage_text(f, "flags = []", new)
        elif kind in ("text", "textsize", "wrap"):
            _, mda, mda_size = lvm_places(f)
            off, size = text_place(f, mda)
            f.seek(mda + off)
            text = f.read(size)
            if kind == "text":
                damage_text(f, args[0], args[1])
            elif kind == "textsize":
                put(f, mda + 48, 8, args[0])
            else:
                # The first 100 bytes at the end of the buffer, the rest
                # straight after the 512-byte header.
                f.seek(mda + 24)
                buf_size = struct.unpack("<Q", f.read(16)[8:16])[0]
                new_off = buf_size - 100
                f.seek(mda + new_off)
                f.write(text[:100])
                f.seek(mda + 512)
                f.write(text[100:])
                put(f, mda + 40, 8, str(new_off))
        else:
            sys.exit(f"damage.py: unknown kind {kind}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    for path in sys.argv[1].split(","):
        damage(path, sys.argv[2], sys.argv[3:])


main()
