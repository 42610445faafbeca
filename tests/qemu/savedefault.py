# SPDX-License-Identifier: GPL-3.0-or-later
"""Boots the same disk twice on OVMF: the first boot's entry saves the next
default into the environment block file with save_env and resets; the second
boot's menu starts that entry by itself.
"""
import os
import sys

from machine import Machine, Timeout


def boot(work, disk, n, expect):
    m = Machine(disk, os.path.join(work, "vars.fd"), os.path.join(work, f"boot{n}.log"))
    try:
        for p in expect:
            m.expect(p, 90)
        # The entry resets the machine; QEMU runs with -no-reboot and exits.
        if m.wait_exit(60) is None:
            raise Timeout(f"boot {n}: the machine did not reset")
    finally:
        m.kill()


def main():
    work, disk = sys.argv[1], sys.argv[2]
    try:
        boot(work, disk, 1, [r"ran first, saved_entry=\[\]", r"save status 0"])
        boot(work, disk, 2, [r"ran second, saved_entry=\[second\]"])
    except Timeout as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print("both boots passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
