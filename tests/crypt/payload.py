#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a known plain text, encrypted as dm-crypt would store it, into the
# payload of a LUKS image made by cryptsetup on a plain file (this machine has
# no device-mapper): payload.py IMAGE OFFSET_SECTORS MODE KEY_HEX FIRST COUNT
# [SECTOR_SIZE [PLAIN_FILE]]. MODE is aes-xts-plain64, aes-cbc-essiv:sha256,
# aes-cbc-plain, aes-cbc-plain64, aes-cbc-null, aes-cbc-benbi or aes-ecb;
# FIRST and COUNT are volume sectors of SECTOR_SIZE bytes (512 by default);
# IVs count 512-byte units, as dm-crypt does for LUKS2 with larger sectors. The plain text of a sector is plain_sector(n)
# below, which the tests rebuild, or with PLAIN_FILE (a filesystem image)
# that file from volume sector FIRST on, COUNT ignored.
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def plain_sector(n, size):
    head = b"vorn sector %d\n" % n
    body = bytes((n * 7 + i) & 0xFF for i in range(size - len(head)))
    return head + body


def encrypt(mode, key, n, data):
    if mode == "aes-xts-plain64":
        c = Cipher(algorithms.AES(key), modes.XTS(struct.pack("<Q", n) + bytes(8)))
    elif mode == "aes-cbc-essiv:sha256":
        salt = hashlib.sha256(key).digest()
        e = Cipher(algorithms.AES(salt), modes.ECB()).encryptor()
        iv = e.update(struct.pack("<Q", n) + bytes(8)) + e.finalize()
        c = Cipher(algorithms.AES(key), modes.CBC(iv))
    elif mode == "aes-cbc-plain":
        c = Cipher(algorithms.AES(key), modes.CBC(struct.pack("<I", n & 0xFFFFFFFF) + bytes(12)))
    elif mode == "aes-cbc-plain64":
        c = Cipher(algorithms.AES(key), modes.CBC(struct.pack("<Q", n) + bytes(8)))
    elif mode == "aes-cbc-null":
        c = Cipher(algorithms.AES(key), modes.CBC(bytes(16)))
    elif mode == "aes-cbc-benbi":
        # Big-endian count of 16-byte blocks from 1 (512-byte sectors: 32 a sector).
        c = Cipher(algorithms.AES(key), modes.CBC(bytes(8) + struct.pack(">Q", (n << 5) + 1)))
    elif mode == "aes-ecb":
        c = Cipher(algorithms.AES(key), modes.ECB())
    else:
        raise SystemExit("unknown mode " + mode)
    e = c.encryptor()
    return e.update(data) + e.finalize()


def main():
    img, offset, mode, keyhex, first, count = sys.argv[1:7]
    size = int(sys.argv[7]) if len(sys.argv) > 7 else 512
    key = bytes.fromhex(keyhex)
    plain = None
    if len(sys.argv) > 8:
        plain = open(sys.argv[8], "rb").read()
        plain += bytes(-len(plain) % size)
        count = len(plain) // size
    with open(img, "r+b") as f:
        for i in range(int(count)):
            n = int(first) + i
            data = plain[i * size:(i + 1) * size] if plain is not None else plain_sector(n, size)
            f.seek(int(offset) * 512 + n * size)
            f.write(encrypt(mode, key, n * (size // 512), data))


if __name__ == "__main__":
    main()
