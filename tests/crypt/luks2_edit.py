#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes damaged or edited copies of a LUKS2 image made by cryptsetup:
#   luks2_edit.py IN OUT json 'PYTHON'   runs PYTHON on the metadata `j` (a
#                                        dict) and writes it into both copies
#   luks2_edit.py IN OUT text 'TEXT'     puts TEXT as the metadata of both
#   luks2_edit.py IN OUT break primary|secondary|both
#                                        changes a byte of the JSON area
#                                        without fixing the checksum
# Edited copies get correct checksums, so that the reader's own checks of
# the metadata are what the tests reach.
import hashlib
import json
import struct
import sys


def copies(img):
    size = struct.unpack(">Q", img[8:16])[0]
    return [0, size], size


def write_json(img, text):
    offs, size = copies(img)
    raw = text.encode()
    area = size - 4096
    if len(raw) >= area:
        raise SystemExit("metadata too long")
    for off in offs:
        img[off + 4096:off + size] = raw + bytes(area - len(raw))
        alg = img[off + 72:off + 104].split(b"\0")[0].decode()
        img[off + 448:off + 512] = bytes(64)
        digest = hashlib.new(alg, bytes(img[off:off + size])).digest()
        img[off + 448:off + 448 + len(digest)] = digest


def main():
    src, dst, op, arg = sys.argv[1:5]
    img = bytearray(open(src, "rb").read())
    offs, size = copies(img)
    if op == "json":
        j = json.loads(bytes(img[4096:size]).split(b"\0")[0])
        exec(arg, {"j": j})
        write_json(img, json.dumps(j))
    elif op == "text":
        write_json(img, arg)
    elif op == "break":
        which = {"primary": [0], "secondary": [1], "both": [0, 1]}[arg]
        for i in which:
            img[offs[i] + 4096 + 5] ^= 0x55
    else:
        raise SystemExit("unknown operation " + op)
    open(dst, "wb").write(img)


if __name__ == "__main__":
    main()
