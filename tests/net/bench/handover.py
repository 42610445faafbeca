#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks one vorn-emu run that handed Linux over: its report on standard
error names an initrd of the expected size and CRC-32, and, with a dump
folder, the kernel in memory begins with the protected-mode part of the
bzImage file. Prints "ok" or the first fault found; exit status 0 or 1.

  handover.py ERRFILE SIZE CRC [DUMPDIR VMLINUZ]
"""
import re
import sys


def check(argv):
    err, size, crc = argv[0], int(argv[1]), int(argv[2], 16)
    with open(err, errors="replace") as f:
        text = f.read()
    m = re.search(r"linux initrd: 0x[0-9a-f]+, (\d+) bytes, crc32 0x([0-9a-f]{8})", text)
    if not m:
        tail = " | ".join(text.strip().splitlines()[-2:])
        return "no hand-over report (%s)" % (tail or "no output")
    # The loader pads the initrd to 4 bytes; the files here are multiples of 4.
    if int(m.group(1)) != size:
        return "initrd of %s bytes, expected %d" % (m.group(1), size)
    if int(m.group(2), 16) != crc:
        return "initrd CRC-32 0x%s, expected 0x%08x" % (m.group(2), crc)
    if len(argv) >= 5:
        with open(argv[4], "rb") as f:
            image = f.read()
        setup_sects = image[0x1F1] or 4
        payload = image[(setup_sects + 1) * 512:]
        with open(argv[3] + "/kernel.bin", "rb") as f:
            loaded = f.read(len(payload))
        if loaded != payload:
            return "the kernel in memory differs from the file's protected-mode part"
    return None


def main():
    if len(sys.argv) not in (4, 6):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    fault = check(sys.argv[1:])
    print(fault or "ok")
    return 1 if fault else 0


if __name__ == "__main__":
    sys.exit(main())
