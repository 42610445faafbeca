# SPDX-License-Identifier: GPL-3.0-or-later
"""Boots the image on OVMF and works in the rescue shell over the serial console.

The first boot runs the firmware's own shell from a setup disk to store a
VORN_ENV variable with the firmware's SetVariable; the second boot starts the
boot loader from \\EFI\\BOOT\\BOOTX64.EFI, which must import that variable.
"""
import os
import subprocess
import sys

from machine import Machine, Timeout

GUID = "91376aff-cba6-42be-949d-06fde81128e8"
PROMPT = r"vorn rescue> "


def env_block(lines):
    body = b"# VORN Environment Block\n" + b"".join(l.encode() + b"\n" for l in lines)
    return body + b"#" * 16


def make_setup_disk(path, work):
    block = env_block(["vorn_fw_note=set-by-firmware-shell"])
    nsh = (f"setvar VORN_ENV -guid {GUID} -nv -bs -rt ={block.hex()}\r\n"
           "reset -s\r\n")
    nsh_path = os.path.join(work, "startup.nsh")
    with open(nsh_path, "w") as f:
        f.write(nsh)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["mkfs.vfat", "-C", path, "8192"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["mcopy", "-i", path, nsh_path, "::/startup.nsh"], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def main():
    work, disk = sys.argv[1], sys.argv[2]
    vars_file = os.path.join(work, "vars.fd")
    if os.path.exists(vars_file):
        os.remove(vars_file)

    setup = os.path.join(work, "setup.img")
    make_setup_disk(setup, work)
    m = Machine(setup, vars_file, os.path.join(work, "setup.log"))
    try:
        m.expect(r"Press ESC in \d+ seconds", 120)
        m.type(" ")  # run startup.nsh now
        if m.wait_exit(180) is None:
            raise Timeout("the firmware shell did not power off")
    finally:
        m.kill()

    m = Machine(disk, vars_file, os.path.join(work, "boot.log"))
    failures = []

    def check(cmd, pattern, timeout=30):
        start = len(m.output_since(0))
        m.line(cmd)
        try:
            m.expect(pattern, timeout)
            m.expect(PROMPT, timeout)
        except Timeout as e:
            failures.append(f"{cmd!r}: {e}\n  got: {m.output_since(start)[-400:]!r}")

    try:
        m.expect(PROMPT, 180)
        check("ls", r"\(hd0\) .*\(hd0,gpt1\)")
        check("ls (hd0,gpt1)/EFI/BOOT/", r"\./ \.\./ bootx64\.efi")
        check("cat (hd0,gpt1)/hello.txt", r"Hello from the EFI system partition\.")
        check("set", r"prefix=\(hd0,gpt1\)/EFI/korvel")
        check("set", r"root=hd0,gpt1")
        check("set", r"vorn_fw_note=set-by-firmware-shell")
        check("lsmod", r"Name\s+Ref Count\s+Dependencies")
        check("insmod increment", r"")
        check("lsmod", r"increment\s+1")
        check("x=41", r"")
        check("increment x", r"")
        check("set", r"x=42")
        check("sleep 1", r"")
        check("nosuchcommand", r"Unknown command `nosuchcommand'")
        # Leaving returns to the firmware, whose boot manager goes on.
        m.line("exit")
        try:
            m.expect(r"BdsDxe|Shell>|Boot Manager", 60)
        except Timeout as e:
            failures.append(f"exit: {e}")
    finally:
        m.kill()
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("qemu rescue shell: all checks passed")


if __name__ == "__main__":
    main()
