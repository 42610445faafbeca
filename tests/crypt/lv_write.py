#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a filesystem image into a logical volume of an LVM-on-LUKS1 disk that
# the volume guest made (this machine has no device-mapper to open it):
#   lv_write.py DISK START_SECTOR KEYFILE LV FSIMAGE
# START_SECTOR is where the LUKS1 volume begins on DISK, KEYFILE its volume
# key (cryptsetup luksDump --dump-volume-key), LV the logical volume's name.
# The volume group's newest metadata text gives the volume's first extent;
# FSIMAGE is encrypted there as dm-crypt would write it (aes-xts-plain64 only).
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payload  # noqa: E402


def main():
    disk, start, keyfile, lv, fsimage = sys.argv[1:6]
    start = int(start)
    key = open(keyfile, "rb").read()
    f = open(disk, "r+b")
    f.seek(start * 512)
    hdr = f.read(592)
    if hdr[:6] != b"LUKS\xba\xbe" or struct.unpack(">H", hdr[6:8])[0] != 1:
        raise SystemExit("no LUKS1 header")
    mode = hdr[8:40].split(b"\0")[0].decode() + "-" + hdr[40:72].split(b"\0")[0].decode()
    if mode != "aes-xts-plain64":
        raise SystemExit("unsupported cipher " + mode)
    payload_off = struct.unpack(">I", hdr[104:108])[0]
    base = start + payload_off

    # The start of the physical volume: label, metadata area.
    plain = b""
    for n in range(2048):
        f.seek((base + n) * 512)
        c = payload.Cipher(payload.algorithms.AES(key),
                           payload.modes.XTS(struct.pack("<Q", n) + bytes(8))).decryptor()
        plain += c.update(f.read(512)) + c.finalize()
    texts = [t for t in plain.split(b"\0") if b"seqno = " in t and b"physical_volumes" in t]
    if not texts:
        raise SystemExit("no LVM metadata in the volume")
    text = max(texts, key=lambda t: int(re.search(rb"seqno = (\d+)", t).group(1))).decode()
    extent_size = int(re.search(r"extent_size = (\d+)", text).group(1))
    pe_start = int(re.search(r"pe_start = (\d+)", text).group(1))
    # The metadata on disk is not indented: the volume's block ends where its
    # one segment's does.
    block = re.search(r"\n" + re.escape(lv) + r" \{(.*?)\n\}\s*\n\}", text, re.S)
    if not block:
        raise SystemExit("no logical volume " + lv)
    seg = re.search(r'extent_count = (\d+).*?stripes = \[\s*"pv0", (\d+)', block.group(1), re.S)
    count, first = int(seg.group(1)), int(seg.group(2))

    data = open(fsimage, "rb").read()
    data += bytes(-len(data) % 512)
    if len(data) > count * extent_size * 512:
        raise SystemExit("the filesystem is larger than the logical volume")
    sector = pe_start + first * extent_size
    for i in range(0, len(data), 512):
        n = sector + i // 512
        f.seek((base + n) * 512)
        f.write(payload.encrypt("aes-xts-plain64", key, n, data[i:i + 512]))


if __name__ == "__main__":
    main()
