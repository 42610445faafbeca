# SPDX-License-Identifier: GPL-3.0-or-later
"""Boots the image on OVMF and works the boot menu over the serial console.

The menu appears with its entries; Down moves the highlight (the two rows are
drawn again); "e" opens the editor on the entry's text; an edited line runs
with Ctrl-x; Escape returns to the menu; "c" opens the command line, where a
command runs. Keys are VT100 sequences, which the firmware turns into keys.
"""
import os
import re
import sys
import time

from machine import Machine, Timeout

DOWN = "\x1b[B"
ESC = "\x1b"
CTRL_N = "\x0e"
CTRL_E = "\x05"
CTRL_X = "\x18"


def main():
    work, disk = sys.argv[1], sys.argv[2]
    vars_file = os.path.join(work, "vars.fd")
    m = Machine(disk, vars_file, os.path.join(work, "boot.log"))
    failures = []
    began = time.monotonic()

    def step(what, keys, *patterns, timeout=30):
        start = len(m.output_since(0))
        if keys:
            m.type(keys)
        for p in patterns:
            try:
                m.expect(p, timeout)
            except Timeout as e:
                failures.append(f"{what}: {e}\n  got: {m.output_since(start)[-400:]!r}")
                return False
        if os.environ.get("VORN_QEMU_TRACE"):
            print(f"{time.monotonic() - began:6.1f}s {what}", file=sys.stderr)
        return True

    def highlighted(what, title, since, timeout=30):
        """The title is drawn in the highlight colours (black on light gray)."""
        rx = re.compile(rb"\x1b\[47m(?:\x1b\[[0-9;]*H)?\s*" + re.escape(title.encode()))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with m.lock:
                if rx.search(m.raw, since):
                    return True
            time.sleep(0.05)
        failures.append(f"{what}: {title!r} was not drawn highlighted")
        return False

    def raw_len():
        with m.lock:
            return len(m.raw)

    try:
        # The page (with the help text) is laid out before the entries are drawn.
        ok = step("menu", None, r"Use the .* keys to change the selection", r"First entry",
                  r"Second entry", r"Third entry", r"started automatically in \d+s",
                  timeout=120)
        # A key stops the countdown; Down redraws the old and the new row.
        since = raw_len()
        ok = ok and step("down", DOWN, r"First entry", r"Second entry")
        ok = ok and highlighted("down", "Second entry", since)
        # The help text is drawn first, then the entry's text.
        ok = ok and step("editor", "e", r"Press Ctrl-x to start", r"echo second-entry-ran")
        # A new last line with a command of our own, and one that fails so
        # that the output waits for a key.
        ok = ok and step("edit", CTRL_N * 5 + CTRL_E + "\r" + "echo edited-on-qemu\r"
                         + "no_such_command_zz", r"no_such_command_zz")
        ok = ok and step("run", CTRL_X, r"second-entry-ran", r"edited-on-qemu",
                         r"Press any key to continue\.\.\.")
        ok = ok and step("back", " ", r"echo edited-on-qemu")
        ok = ok and step("escape", ESC, r"Use the .* keys to change the selection")
        ok = ok and step("command line", "c", r"vorn> ")
        ok = ok and step("command", "echo from-the-command-line\r",
                         r"\nfrom-the-command-line", r"vorn> ")
    finally:
        m.kill()
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"qemu menu: all checks passed ({time.monotonic() - began:.0f}s)")


if __name__ == "__main__":
    main()
