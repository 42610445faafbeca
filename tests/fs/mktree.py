#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the content tree that every filesystem test populates its image from.

    mktree.py DIR [--entries N] [--big-mib N] [--no-symlinks] [--no-holes]

The tree is the same on every run (fixed seeds), so images made from it can be
compared file by file. A manifest of what was written goes to DIR.manifest.json:
{"dirs": [...], "files": {path: size}, "symlinks": {path: target}}, paths
relative to DIR with a leading "/".
"""
import argparse
import json
import os
import random


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--entries", type=int, default=3000, help="entries in /many")
    ap.add_argument("--big-mib", type=int, default=6, help="size of /big.bin")
    ap.add_argument("--depth", type=int, default=24, help="nesting below /deep")
    ap.add_argument("--no-symlinks", action="store_true")
    ap.add_argument("--no-holes", action="store_true")
    a = ap.parse_args()

    root = os.path.abspath(a.dir)
    os.makedirs(root, exist_ok=True)
    man = {"dirs": ["/"], "files": {}, "symlinks": {}}

    def add_dir(rel):
        os.makedirs(root + rel, exist_ok=True)
        man["dirs"].append(rel)

    def add_file(rel, data):
        with open(root + rel, "wb") as f:
            f.write(data)
        man["files"][rel] = len(data)

    rng = random.Random(20261220)
    add_file("/hello.txt", b"Hello from vorn.\nSecond line.\n")
    add_file("/empty", b"")
    add_file("/binary.dat", bytes(rng.getrandbits(8) for _ in range(70000)))
    big = bytearray()
    block = bytes(rng.getrandbits(8) for _ in range(65536))
    for i in range(a.big_mib * 16):
        big += bytes([i & 0xFF]) + block[1:]
    add_file("/big.bin", bytes(big))
    add_file("/" + "long-name-" + "x" * 200 + ".txt", b"a long name\n")
    add_file("/\u00fcn\u00efc\u00f6d\u00e9-\u540d\u524d.txt", "utf-8 name\n".encode())
    add_file("/Mixed Case Name.TXT", b"mixed case\n")
    add_dir("/boot")
    add_dir("/boot/loader-files")
    add_file("/boot/vmlinuz-fake", bytes(rng.getrandbits(8) for _ in range(300000)))
    add_file("/boot/config.cfg", b"set timeout=5\nmenuentry 'x' { true }\n")
    add_file("/boot/loader-files/notes.txt", b"notes\n")
    # Exactly one, two and many filesystem blocks, and one byte either side.
    add_dir("/sizes")
    for n in (511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097):
        add_file(f"/sizes/s{n}", bytes((i * 7 + n) & 0xFF for i in range(n)))
    if not a.no_holes:
        # A file with holes: data, 1 MiB hole, data, hole at the end.
        path = "/sparse.bin"
        with open(root + path, "wb") as f:
            f.write(b"S" * 4096)
            f.seek(1 << 20)
            f.write(b"T" * 8192)
            f.truncate((1 << 20) + 8192 + (512 << 10))
        man["files"][path] = os.path.getsize(root + path)
    add_dir("/many")
    for i in range(a.entries):
        add_file(f"/many/entry-{i:05d}", f"entry {i}\n".encode())
    rel = "/deep"
    add_dir(rel)
    for i in range(a.depth):
        rel += f"/level{i:02d}"
        add_dir(rel)
    add_file(rel + "/bottom.txt", b"the bottom\n")
    if not a.no_symlinks:
        links = {
            "/link-relative": "hello.txt",
            "/boot/link-up": "../hello.txt",
            "/link-absolute": "/boot/config.cfg",
            "/link-dir": "boot/loader-files",
            "/link-dangling": "does-not-exist",
            "/link-loop-a": "link-loop-b",
            "/link-loop-b": "link-loop-a",
        }
        for p, t in links.items():
            os.symlink(t, root + p)
            man["symlinks"][p] = t
    with open(root.rstrip("/") + ".manifest.json", "w") as f:
        json.dump(man, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
