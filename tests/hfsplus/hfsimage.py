#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reshapes HFS+ volumes that xorriso made, for the HFS+ driver's tests.

    hfsimage.py partition IMAGE            index, start and size in bytes of the
                                           Apple_HFS entry of an Apple partition map
    hfsimage.py extract IMAGE OUT          that partition as a bare volume
    hfsimage.py info VOLUME [PATH...]      facts as "key value" lines
    hfsimage.py hfsx VOLUME OUT            the volume as case-sensitive HFSX
    hfsimage.py wrap VOLUME OUT            the volume inside an HFS wrapper (hformat)
    hfsimage.py fragment VOLUME OUT [--file PATH:N]... [--catalog N]
                                           PATH (and the catalog file) moved to N
                                           extents in reverse order at the end of
                                           the volume, with a new extents-overflow
                                           tree of 512-byte nodes holding what does
                                           not fit in the fork
    hfsimage.py corrupt VOLUME OUT KIND [ARG]
                                           one kind of damage (see CORRUPTIONS)

xorriso writes every file in one extent and an empty extents-overflow tree, and
no tool here makes HFSX or wrapped volumes; these are made from its volumes so
that the data stays what xorriso wrote.
"""
import struct
import subprocess
import sys

SIG_HFSPLUS = b"H+"
SIG_HFSX = b"HX"
VH = 1024  # volume header offset


def u16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def u32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def u64(b, o):
    return struct.unpack_from(">Q", b, o)[0]


def p16(b, o, v):
    struct.pack_into(">H", b, o, v)


def p32(b, o, v):
    struct.pack_into(">I", b, o, v)


def p64(b, o, v):
    struct.pack_into(">Q", b, o, v)


FORKS = {"extents": 192, "catalog": 272, "attributes": 352}


class Volume:
    def __init__(self, data):
        self.b = bytearray(data)
        self.bs = u32(self.b, VH + 40)

    # ---- forks ----
    def fork_at(self, off):
        size = u64(self.b, off)
        ext = [(u32(self.b, off + 16 + 8 * i), u32(self.b, off + 20 + 8 * i)) for i in range(8)]
        return size, ext

    def fork_offset(self, ext, pos):
        """Volume byte offset of fork byte pos (fork extents only)."""
        blk = pos // self.bs
        for start, count in ext:
            if blk < count:
                return (start + blk) * self.bs + pos % self.bs
            blk -= count
        raise ValueError("fork position beyond its eight extents")

    # ---- catalog ----
    def catalog(self):
        size, ext = self.fork_at(VH + FORKS["catalog"])
        hdr = self.fork_offset(ext, 14)
        self.nodesize = u16(self.b, hdr + 18)
        self.root = u32(self.b, hdr + 2)
        self.first_leaf = u32(self.b, hdr + 10)
        self.cat_ext = ext
        return self

    def node_off(self, n):
        return self.fork_offset(self.cat_ext, n * self.nodesize)

    def records(self, n):
        """(record volume offset, key length) of every record of catalog node n."""
        base = self.node_off(n)
        count = u16(self.b, base + 10)
        out = []
        for i in range(count):
            off = u16(self.b, base + self.nodesize - 2 * (i + 1))
            out.append((base + off, u16(self.b, base + off)))
        return out

    def leaves(self):
        n, seen = self.first_leaf, set()
        while n and n not in seen:
            seen.add(n)
            yield n
            n = u32(self.b, self.node_off(n))

    def entries(self):
        """Every catalog leaf record: dict (parent, name) -> record facts."""
        out = {}
        for n in self.leaves():
            for idx, (roff, klen) in enumerate(self.records(n)):
                parent = u32(self.b, roff + 2)
                nlen = u16(self.b, roff + 6)
                name = self.b[roff + 8:roff + 8 + 2 * nlen].decode("utf-16-be", "replace")
                data = roff + 2 + klen
                data += data & 1
                rtype = u16(self.b, data)
                rec = {"node": n, "index": idx, "key": roff, "data": data, "type": rtype,
                       "parent": parent, "name": name}
                if rtype in (1, 2):
                    rec["id"] = u32(self.b, data + 8)
                out[(parent, name)] = rec
        return out

    def lookup(self, path):
        ents = self.entries()
        parent, rec = 2, None
        for comp in [c for c in path.split("/") if c]:
            rec = ents[(parent, comp.replace(":", "/"))]
            parent = rec.get("id")
        return rec

    def leaf_nodes_of(self, parent):
        return [n for n in self.leaves()
                if any(u32(self.b, roff + 2) == parent for roff, _ in self.records(n))]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---- partition map ------------------------------------------------------------

def apm_hfs_partition(img):
    if img[0:2] != b"ER":
        raise SystemExit("no Apple partition map")
    bsz = u16(img, 2)
    for i in range(1, 64):
        e = img[i * bsz:i * bsz + 512]
        if e[0:2] != b"PM":
            break
        if e[48:80].rstrip(b"\0") == b"Apple_HFS":
            return i, u32(e, 8) * bsz, u32(e, 12) * bsz
    raise SystemExit("no Apple_HFS partition")


# ---- HFSX and the HFS wrapper ----------------------------------------------

def make_hfsx(vol):
    """Signature HX (version 5) and binary name comparison in the catalog header.
    The driver never relies on the order of names within a folder, so the
    records may stay in the order xorriso sorted them."""
    v = Volume(vol).catalog()
    v.b[VH:VH + 2] = SIG_HFSX
    p16(v.b, VH + 2, 5)
    hdr = v.fork_offset(v.cat_ext, 14)
    v.b[hdr + 37] = 0xBC
    return v.b


def make_wrapped(vol, tmp):
    """An HFS volume made by hformat with the HFS+ volume embedded in its
    allocation blocks, as the master directory block's embedded extent says."""
    size = max(len(vol) + (256 << 10), 800 << 10)  # hformat makes nothing smaller
    with open(tmp, "wb") as f:
        f.truncate(size)
    subprocess.run(["hformat", "-l", "Wrapper", tmp], check=True, stdout=subprocess.DEVNULL)
    w = bytearray(read_file(tmp))
    mdb = 1024
    assert w[mdb:mdb + 2] == b"BD"
    abs_ = u32(w, mdb + 20)
    first = u16(w, mdb + 28)
    # After hformat's own extents and catalog files, at an odd block.
    used = 0
    for rec in (134, 150):
        for i in range(3):
            used = max(used, u16(w, mdb + rec + 4 * i) + u16(w, mdb + rec + 4 * i + 2))
    start = used + 3
    count = (len(vol) + abs_ - 1) // abs_
    assert start + count <= u16(w, mdb + 18), "wrapper too small"
    w[mdb + 124:mdb + 126] = SIG_HFSPLUS
    p16(w, mdb + 126, start)
    p16(w, mdb + 128, count)
    off = first * 512 + start * abs_
    w[off:off + len(vol)] = vol
    return w


# ---- fragmentation ------------------------------------------------------------

EXT_NODESIZE = 512


def extents_of(ext):
    return [(s, c) for s, c in ext if c]


def split(blocks, n):
    """n pieces (fork block, length) covering blocks, nearly equal."""
    base, extra = divmod(blocks, n)
    out, pos = [], 0
    for i in range(n):
        ln = base + (1 if i < extra else 0)
        out.append((pos, ln))
        pos += ln
    return out


def fragment(vol, files, catalog_pieces):
    v = Volume(vol).catalog()
    bs = v.bs
    v.b.extend(b"\0" * (-len(v.b) % bs))
    end = len(v.b) // bs  # first block past the volume: new data goes there
    overflow = []  # (file id, fork block, 8 extents)

    def move(fork_off, file_id, n):
        nonlocal end
        size, ext = v.fork_at(fork_off)
        ext = extents_of(ext)
        assert len(ext) == 1, "expected a file in one extent"
        start, count = ext[0]
        assert count >= n
        pieces = split(count, n)
        # Reverse order: the last piece first, so that no extent follows the
        # one before it on the disk.
        placed = {}
        for fblk, ln in reversed(pieces):
            placed[fblk] = end
            src = (start + fblk) * bs
            v.b.extend(v.b[src:src + ln * bs])
            end += ln
        new = [(placed[f], ln) for f, ln in pieces]
        for i in range(8):
            s, c = new[i] if i < len(new) else (0, 0)
            p32(v.b, fork_off + 16 + 8 * i, s)
            p32(v.b, fork_off + 20 + 8 * i, c)
        # The old blocks are wiped: a driver reading them gets no right bytes.
        v.b[start * bs:(start + count) * bs] = b"\xAA" * (count * bs)
        for k in range(8, len(new), 8):
            group = new[k:k + 8]
            overflow.append((file_id, pieces[k][0], group + [(0, 0)] * (8 - len(group))))

    for path, n in files:
        rec = v.lookup(path)
        assert rec["type"] == 2
        move(rec["data"] + 88, rec["id"], n)
    if catalog_pieces:
        move(VH + FORKS["catalog"], 4, catalog_pieces)

    # The new extents-overflow tree: header node, leaves of up to six records,
    # one index node above them when there is more than one leaf.
    overflow.sort(key=lambda r: (r[0], 0, r[1]))
    per_leaf = 6
    leaves = [overflow[i:i + per_leaf] for i in range(0, len(overflow), per_leaf)] or [[]]
    nodes = [None]  # node 0: header

    def leaf_node(recs, prev, nxt):
        b = bytearray(EXT_NODESIZE)
        struct.pack_into(">IIbBHH", b, 0, nxt, prev, -1, 1, len(recs), 0)
        pos = 14
        offs = []
        for fid, fblk, ext in recs:
            offs.append(pos)
            struct.pack_into(">HBBII", b, pos, 10, 0, 0, fid, fblk)
            for i, (s, c) in enumerate(ext):
                struct.pack_into(">II", b, pos + 12 + 8 * i, s, c)
            pos += 76
        offs.append(pos)  # free space
        for i, o in enumerate(offs):
            p16(b, EXT_NODESIZE - 2 * (i + 1), o)
        return b

    first_leaf = 1
    for i, recs in enumerate(leaves):
        n = 1 + i
        nodes.append(leaf_node(recs, n - 1 if i else 0, n + 1 if i + 1 < len(leaves) else 0))
    last_leaf = len(leaves)
    if len(leaves) > 1:
        root = len(nodes)
        b = bytearray(EXT_NODESIZE)
        struct.pack_into(">IIbBHH", b, 0, 0, 0, 0, 2, len(leaves), 0)
        pos, offs = 14, []
        for i, recs in enumerate(leaves):
            fid, fblk, _ = recs[0]
            offs.append(pos)
            struct.pack_into(">HBBIII", b, pos, 10, 0, 0, fid, fblk, 1 + i)
            pos += 16
        offs.append(pos)
        for i, o in enumerate(offs):
            p16(b, EXT_NODESIZE - 2 * (i + 1), o)
        nodes.append(b)
        depth = 2
    else:
        root, depth = (1 if overflow else 0), (1 if overflow else 0)
    total = len(nodes)
    hdr = bytearray(EXT_NODESIZE)
    struct.pack_into(">IIbBHH", hdr, 0, 0, 0, 1, 0, 3, 0)
    struct.pack_into(">HIIIIHHIIHIBBI", hdr, 14, depth, root, len(overflow), first_leaf,
                     last_leaf, EXT_NODESIZE, 10, total, 0, 0, EXT_NODESIZE, 0, 0, 2)
    for i, o in enumerate((14, 120, 248, 256)):
        p16(hdr, EXT_NODESIZE - 2 * (i + 1), o)
    hdr[248] = 0xFF  # map record: the first nodes are in use
    nodes[0] = hdr
    tree = b"".join(bytes(n) for n in nodes)
    tblocks = (len(tree) + bs - 1) // bs
    tstart = end
    v.b.extend(tree + b"\0" * (tblocks * bs - len(tree)))
    end += tblocks
    fo = VH + FORKS["extents"]
    p64(v.b, fo, len(tree))
    p32(v.b, fo + 8, len(tree))
    p32(v.b, fo + 12, tblocks)
    for i in range(8):
        p32(v.b, fo + 16 + 8 * i, tstart if i == 0 else 0)
        p32(v.b, fo + 20 + 8 * i, tblocks if i == 0 else 0)
    p32(v.b, VH + 44, end)  # total blocks
    return v.b, tstart


# ---- damage -------------------------------------------------------------------

def corrupt(vol, kind, arg):
    v = Volume(vol)
    b = v.b
    if kind == "truncate":
        return b[:int(arg)]
    if kind == "signature":
        b[VH:VH + 2] = b"XY"
        return b
    if kind == "blocksize":
        p32(b, VH + 40, int(arg))
        return b
    if kind == "wrapper-no-embedded":
        # An HFS master directory block in place of the header, naming no
        # embedded volume.
        b[VH:VH + 2] = b"BD"
        b[VH + 124:VH + 126] = b"\0\0"
        return b
    if kind == "catalog-extent":
        # The catalog's first extent starts far beyond the volume.
        p32(b, VH + FORKS["catalog"] + 16, 0x7FFFFF00)
        return b
    if kind == "extents-no-extents":
        # The extents-overflow file claims bytes but has no extent for them.
        fo = VH + FORKS["extents"]
        for i in range(8):
            p32(b, fo + 16 + 8 * i, 0)
            p32(b, fo + 20 + 8 * i, 0)
        return b
    if kind == "no-attributes":
        fo = VH + FORKS["attributes"]
        b[fo:fo + 80] = b"\0" * 80
        return b
    v.catalog()
    hdr = v.fork_offset(v.cat_ext, 14)
    if kind == "catalog-nodesize":
        p16(b, hdr + 18, int(arg))
        return b
    if kind == "catalog-root":
        p32(b, hdr + 2, int(arg, 0))
        return b
    if kind == "index-loop":
        # Every child of the root index node is the root itself.
        base = v.node_off(v.root)
        assert b[base + 8] == 0, "root is not an index node"
        for roff, klen in v.records(v.root):
            p32(b, roff + 2 + klen, v.root)
        return b
    if kind == "leaf-loop":
        # A leaf that holds only records of folder ARG links to itself.
        parent = v.lookup(arg)["id"]
        for n in v.leaf_nodes_of(parent)[1:]:
            if all(u32(b, r + 2) == parent for r, _ in v.records(n)):
                p32(b, v.node_off(n), n)
                return b
        raise SystemExit("no leaf of that folder alone")
    if kind in ("record-offsets", "record-overrun", "num-records", "key-name-length"):
        # The leaf that holds the records of folder ARG (the root when "/").
        parent = 2 if arg == "/" else v.lookup(arg)["id"]
        n = v.leaf_nodes_of(parent)[0]
        base = v.node_off(n)
        count = u16(b, base + 10)
        if kind == "record-offsets":
            for i in range(count):
                p16(b, base + v.nodesize - 2 * (i + 1), 0xFFFF)
        elif kind == "record-overrun":
            # Every record starts near the end of the node, so that its key
            # would run past it.
            for i in range(count):
                p16(b, base + v.nodesize - 2 * (i + 1), v.nodesize - 20)
            p16(b, base + v.nodesize - 20, 0x7000)
        elif kind == "num-records":
            p16(b, base + 10, 0xFFFF)
        else:
            for roff, _ in v.records(n):
                if u32(b, roff + 2) == parent:
                    p16(b, roff + 6, 0x7FFF)
        return b
    if kind == "node-kind":
        # The catalog root is neither an index nor a leaf node.
        b[v.node_off(v.root) + 8] = 5
        return b
    rec = v.lookup(arg) if arg else None
    if kind == "extent-beyond":
        p32(b, rec["data"] + 88 + 16, 0x7FFFFF00)
        return b
    if kind == "fork-size":
        # The data fork claims more bytes than its extents hold.
        p64(b, rec["data"] + 88, u64(b, rec["data"] + 88) + (1 << 20))
        return b
    if kind == "mode-zero":
        p16(b, rec["data"] + 42, 0)
        return b
    if kind == "dir-cycle":
        # The folder's identifier becomes the root's: it lists the root.
        p32(b, rec["data"] + 8, 2)
        return b
    if kind == "record-type":
        p16(b, rec["data"], 0x77)
        return b
    if kind == "symlink-huge":
        p64(b, rec["data"] + 88, 1 << 40)
        return b
    raise SystemExit("unknown corruption " + kind)


def overflow_corrupt(vol, kind, arg):
    """Damage to the extents-overflow tree that fragment() wrote."""
    v = Volume(vol)
    b = v.b
    size, ext = v.fork_at(VH + FORKS["extents"])
    tree = ext[0][0] * v.bs
    ns = u16(b, tree + 14 + 18)
    root = u32(b, tree + 14 + 2)
    first = u32(b, tree + 14 + 10)
    if kind == "overflow-missing":
        # The record of file ARG (id) whose key is the second in the first leaf
        # gets another start block: the blocks it maps are no longer found.
        fid = int(arg, 0)
        leaf = tree + first * ns
        for i in range(u16(b, leaf + 10)):
            roff = leaf + u16(b, leaf + ns - 2 * (i + 1))
            if u32(b, roff + 4) == fid:
                old = u32(b, roff + 8)
                p32(b, roff + 8, old + 1)
                print(old)
                return b
        raise SystemExit("no record of that file")
    if kind == "overflow-loop":
        node = tree + root * ns
        assert b[node + 8] == 0, "overflow root is not an index node"
        for i in range(u16(b, node + 10)):
            roff = node + u16(b, node + ns - 2 * (i + 1))
            p32(b, roff + 12, root)
        return b
    raise SystemExit("unknown corruption " + kind)


def main():
    a = sys.argv[1:]
    if not a:
        raise SystemExit(__doc__)
    cmd = a[0]
    if cmd == "partition":
        idx, start, size = apm_hfs_partition(read_file(a[1]))
        print(idx, start, size)
    elif cmd == "extract":
        img = read_file(a[1])
        _, start, size = apm_hfs_partition(img)
        write_file(a[2], img[start:start + size])
    elif cmd == "info":
        v = Volume(read_file(a[1])).catalog()
        print("block_size", v.bs)
        print("modify_date", u32(v.b, VH + 20))
        print("volume_id", "%016x" % u64(v.b, VH + 104))
        print("catalog_nodesize", v.nodesize)
        for p in a[2:]:
            print("id", p, v.lookup(p)["id"])
    elif cmd == "hfsx":
        write_file(a[2], make_hfsx(read_file(a[1])))
    elif cmd == "wrap":
        write_file(a[2], make_wrapped(read_file(a[1]), a[2] + ".tmp"))
        subprocess.run(["rm", "-f", a[2] + ".tmp"])
    elif cmd == "fragment":
        files, cat = [], 0
        i = 3
        while i < len(a):
            if a[i] == "--file":
                p, n = a[i + 1].rsplit(":", 1)
                files.append((p, int(n)))
            elif a[i] == "--catalog":
                cat = int(a[i + 1])
            else:
                raise SystemExit("bad option " + a[i])
            i += 2
        out, _ = fragment(read_file(a[1]), files, cat)
        write_file(a[2], out)
    elif cmd == "corrupt":
        kind = a[3]
        arg = a[4] if len(a) > 4 else None
        vol = read_file(a[1])
        if kind.startswith("overflow-"):
            write_file(a[2], overflow_corrupt(vol, kind, arg))
        else:
            write_file(a[2], corrupt(vol, kind, arg))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
