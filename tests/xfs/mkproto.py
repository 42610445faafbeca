#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes a mkfs.xfs prototype file that fills a new volume from folders.

    mkproto.py DIR... > PROTO

The entries of every DIR are merged into the root of the volume. A prototype
file separates its fields by white space, so names and link targets that
contain any cannot be given; they are left out and named on standard error.
"""
import os
import stat
import sys


def entries(dirs, out, depth, skipped):
    pad = " " * depth
    names = {}
    for d in dirs:
        for name in sorted(os.listdir(d)):
            names.setdefault(name, []).append(os.path.join(d, name))
    for name in sorted(names):
        paths = names[name]
        st = os.lstat(paths[0])
        perm = "%03o" % (st.st_mode & 0o777)
        if any(c.isspace() for c in name):
            skipped.append(paths[0])
            continue
        if stat.S_ISDIR(st.st_mode):
            out.append(f"{pad}{name} d--{perm} 0 0")
            entries([p for p in paths if os.path.isdir(p)], out, depth + 1, skipped)
            out.append(f"{pad}$")
        elif stat.S_ISLNK(st.st_mode):
            target = os.readlink(paths[0])
            if any(c.isspace() for c in target):
                skipped.append(paths[0])
                continue
            out.append(f"{pad}{name} l--{perm} 0 0 {target}")
        elif stat.S_ISREG(st.st_mode):
            src = os.path.abspath(paths[0])
            if any(c.isspace() for c in src):
                skipped.append(paths[0])
                continue
            out.append(f"{pad}{name} ---{perm} 0 0 {src}")
        else:
            skipped.append(paths[0])


def main():
    dirs = sys.argv[1:]
    if not dirs:
        sys.exit("usage: mkproto.py DIR...")
    out = ["/dev/null", "0 0", "d--755 0 0"]
    skipped = []
    entries(dirs, out, 1, skipped)
    out.append("$")
    sys.stdout.write("\n".join(out) + "\n")
    for p in skipped:
        print(f"mkproto.py: left out (white space in the name): {p}", file=sys.stderr)


if __name__ == "__main__":
    main()
