# SPDX-License-Identifier: GPL-3.0-or-later
"""Boots a disk whose menu entry unlocks an encrypted volume on OVMF: waits for
the passphrase prompt, types a wrong passphrase (the entry fails; back in the
menu, Enter runs it again), then the right one, and waits for the kernel's
initramfs to report the command line and power the machine off.
Arguments: WORK DISK PROMPT_REGEX WRONG RIGHT.
"""
import os
import sys

from machine import Machine, Timeout


def main():
    work, disk, prompt, wrong, right = sys.argv[1:6]
    m = Machine(disk, os.path.join(work, "vars.fd"), os.path.join(work, "boot.log"))
    try:
        m.expect(prompt, 180)
        m.line(wrong)
        m.expect(r"access denied", 120)
        # The entry fails; after its errors a key goes back to the menu,
        # where Enter starts the entry again.
        for _ in range(5):
            hit = m.expect(r"any key|Press 'e' to edit|" + prompt, 180)
            if hit.group(0).startswith("Enter passphrase"):
                break
            m.line("")
        else:
            raise Timeout("the entry did not ask for the passphrase again")
        m.line(right)
        m.expect(r"Slot \d opened", 120)
        m.expect(r"VORN-CMDLINE: [^\n]*root=/dev/ram0", 300)
        m.expect(r"VORN-INIT: done", 120)
        if m.wait_exit(60) is None:
            raise Timeout("the machine did not power off")
    except Timeout as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        m.kill()
    text = open(os.path.join(work, "boot.log"), "rb").read()
    for p in (wrong, right):
        if p.encode() in text:
            print(f"FAIL: the passphrase {p!r} was echoed", file=sys.stderr)
            return 1
    print("the encrypted boot passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
