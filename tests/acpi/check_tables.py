#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the ACPI tables that vorn-emu wrote at the end of a run
(VORN_EMU_ACPI_DUMP) and describes them.

    check_tables.py DUMPDIR [SIG=FILE ...]

Every structure must be consistent: root pointers with valid checksums (both
of a version-2 one) and a length of 36, an RSDT and an XSDT with the header's
length and checksum listing the same tables in the same order, each table's
checksum 0, the FADT's 32- and 64-bit DSDT and FACS fields naming the same
tables. Each SIG=FILE asks that the one listed table (or "dsdt", the FADT's)
with that signature holds exactly the bytes of FILE. Every table must lie in
memory of the firmware's ACPI reclaimable type, which the operating system's
memory map keeps. Inconsistencies print
"BAD: ..." lines and end with status 1; the description goes to standard
output, one line per root pointer and root table, and one for the FADT:

    rsdp20 revision 2 oem VORNEM
    xsdt oem VORNEM table VORNEMU  rev 1 creator VEMU crev 1 entries facp apic
    facp dsdt DSDT:TESTDSDT facs yes
"""
import struct
import sys

bad = []
ACPI_RECLAIM_MEMORY = 9


def load(dumpdir):
    roots, tables = {}, {}
    with open(dumpdir + "/tables.txt") as f:
        for line in f:
            w = line.split()
            if w[0] in ("rsdp20", "rsdp10"):
                roots[w[0]] = int(w[1], 16)
            elif w[0] == "table":
                with open(dumpdir + "/" + w[3], "rb") as t:
                    tables[int(w[1], 16)] = t.read()
                if int(w[4]) != ACPI_RECLAIM_MEMORY:
                    bad.append("%s lies in memory of type %s" % (w[3], w[4]))
    return roots, tables


def text(b):
    return b.decode("latin-1").rstrip("\0")


def check_table(tables, addr, what):
    t = tables.get(addr)
    if t is None:
        bad.append("%s at 0x%x not reached" % (what, addr))
        return None
    if len(t) < 36 or struct.unpack_from("<I", t, 4)[0] != len(t):
        bad.append("%s at 0x%x: bad length" % (what, addr))
        return None
    if sum(t) % 256:
        bad.append("%s at 0x%x (%s): bad checksum" % (what, addr, text(t[:4])))
    return t


def root_entries(tables, addr, sig, size):
    t = check_table(tables, addr, sig)
    if t is None:
        return []
    if t[:4] != sig.encode():
        bad.append("%s at 0x%x has signature %r" % (sig, addr, t[:4]))
    if (len(t) - 36) % size:
        bad.append("%s: length %d is not a whole number of entries" % (sig, len(t)))
    fmt = "<I" if size == 4 else "<Q"
    addrs = [struct.unpack_from(fmt, t, off)[0] for off in range(36, len(t) - size + 1, size)]
    oem = "oem %s table %s rev %d creator %s crev %d" % (
        text(t[10:16]), text(t[16:24]), struct.unpack_from("<I", t, 24)[0], text(t[28:32]),
        struct.unpack_from("<I", t, 32)[0])
    return addrs, oem


def main():
    roots, tables = load(sys.argv[1])
    wanted = [a.split("=", 1) for a in sys.argv[2:]]
    lists = []
    for name in ("rsdp20", "rsdp10"):
        if name not in roots:
            continue
        r = tables[roots[name]]
        if r[:8] != b"RSD PTR " or sum(r[:20]) % 256:
            bad.append("%s: bad signature or checksum" % name)
        rev = r[15]
        print("%s revision %d oem %s" % (name, rev, text(r[9:15])))
        if rev >= 2:
            if len(r) != 36 or struct.unpack_from("<I", r, 20)[0] != 36 or sum(r) % 256:
                bad.append("%s: bad length or extended checksum" % name)
            xsdt = struct.unpack_from("<Q", r, 24)[0]
            if xsdt:
                addrs, oem = root_entries(tables, xsdt, "XSDT", 8)
                lists.append(("xsdt", addrs, oem))
        rsdt = struct.unpack_from("<I", r, 16)[0]
        if rsdt:
            addrs, oem = root_entries(tables, rsdt, "RSDT", 4)
            lists.append(("rsdt", addrs, oem))
    seen = set()
    for name, addrs, oem in lists:
        if (name, tuple(addrs)) in seen:
            continue
        seen.add((name, tuple(addrs)))
        sigs = []
        for a in addrs:
            t = check_table(tables, a, name + " entry")
            sigs.append(text(t[:4]).lower() if t else "?")
        print("%s %s entries %s" % (name, oem, " ".join(sigs)))
    first = lists[0][1] if lists else []
    for name, addrs, _ in lists:
        if addrs != first:
            bad.append("%s lists other tables than %s" % (name, lists[0][0]))

    listed = [tables.get(a) for a in first]
    dsdt = None
    for t in listed:
        if t is None or t[:4] != b"FACP":
            continue
        facs, dsdt_addr = struct.unpack_from("<II", t, 36)
        if t[8] > 2 and len(t) >= 148:
            xfacs, xdsdt = struct.unpack_from("<QQ", t, 132)
            if xdsdt and xdsdt != dsdt_addr:
                bad.append("FADT: X_DSDT 0x%x but DSDT 0x%x" % (xdsdt, dsdt_addr))
            if xfacs and facs and xfacs != facs:
                bad.append("FADT: X_FIRMWARE_CTRL 0x%x but FIRMWARE_CTRL 0x%x" % (xfacs, facs))
            facs = facs or xfacs
        dsdt = check_table(tables, dsdt_addr, "DSDT") if dsdt_addr else None
        if dsdt is not None and dsdt[:4] != b"DSDT":
            bad.append("FADT's DSDT has signature %r" % dsdt[:4])
        if facs and tables.get(facs, b"")[:4] != b"FACS":
            bad.append("FADT's FACS is not a FACS")
        print("facp dsdt %s facs %s" % (
            "%s:%s" % (text(dsdt[:4]), text(dsdt[16:24]).strip()) if dsdt else "none",
            "yes" if facs else "no"))
    for sig, path in wanted:
        with open(path, "rb") as f:
            want = f.read()
        if sig == "dsdt":
            have = [dsdt] if dsdt else []
        else:
            have = [t for t in listed if t and t[:4] == sig.upper().encode()]
        if len(have) != 1 or have[0] != want:
            bad.append("%s is not the bytes of %s" % (sig, path))
    for b in bad:
        print("BAD: " + b)
    return 1 if bad else 0


sys.exit(main())
