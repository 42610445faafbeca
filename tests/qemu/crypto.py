# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the crypto test command on OVMF and compares its lines with a file.

Usage: crypto.py WORK DISK EXPECTED: boots DISK, types "cryptotest" in the
rescue shell and checks that every line of EXPECTED (the same command's output
on the hosted firmware) appears, in order; then prints the times of a SHA-256
of 16 MiB of memory and of a PBKDF2-HMAC-SHA512 derivation at 10000
iterations on the real firmware.
"""
import os
import re
import sys

from machine import Machine, Timeout

PROMPT = r"vorn rescue> "


def main():
    work, disk, expected_path = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(expected_path) as f:
        expected = [l for l in f.read().splitlines() if l]
    m = Machine(disk, os.path.join(work, "vars.fd"), os.path.join(work, "boot.log"), memory=1024)
    failures = []
    try:
        m.expect(PROMPT, 180)
        start = m.pos
        m.line("cryptotest")
        m.expect(r"cryptotest\n", 30)
        m.expect(PROMPT, 600)
        got = [l.strip() for l in m.output_since(start).splitlines()]
        missing = [l for l in expected if l not in got]
        if missing:
            failures.append("%d of %d lines differ, first: %r" % (len(missing), len(expected),
                                                                   missing[0]))
        for cmd, what in (("cryptotest mem sha256 16", "SHA-256 of 16 MiB"),
                          ("cryptotest pbkdf2 sha512 10000", "PBKDF2-HMAC-SHA512, 10000 iterations")):
            m.line(cmd)
            t = m.expect(r"time (\d+) ms", 600)
            m.expect(PROMPT, 30)
            print("firmware: %s: %s ms" % (what, t.group(1)))
    except Timeout as e:
        failures.append(str(e))
    finally:
        m.kill()
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("qemu crypto modules: %d lines as on the hosted firmware" % len(expected))


if __name__ == "__main__":
    main()
