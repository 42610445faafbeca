# SPDX-License-Identifier: GPL-3.0-or-later
"""Boots a rescue ISO on OVMF twice: as a CD-ROM, then as a plain disk.

Each boot must show the rescue menu; the command line ("c") then names the
prefix the boot image found (the CD's ISO 9660 tree or the EFI system
partition of the disk) and reads the configuration there.
"""
import os
import shutil
import subprocess
import sys
import threading
import time

from machine import Machine, OVMF_CODE, OVMF_VARS, Timeout


class IsoMachine(Machine):
    """A Machine whose medium is the ISO, on an IDE CD-ROM or as a raw disk."""

    def __init__(self, iso, as_cdrom, vars_file, log_path, memory=512):
        if not os.path.exists(vars_file):
            shutil.copyfile(OVMF_VARS, vars_file)
        if as_cdrom:
            medium = ["-drive", f"file={iso},format=raw,media=cdrom,if=none,id=cd0,readonly=on",
                      "-device", "ide-cd,drive=cd0,bus=ide.2,bootindex=0"]
        else:
            medium = ["-drive", f"format=raw,file={iso},snapshot=on"]
        cmd = ["qemu-system-x86_64", "-machine", "q35", "-m", str(memory),
               "-display", "none", "-monitor", "none", "-serial", "stdio",
               "-no-reboot", "-net", "none",
               "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
               "-drive", f"if=pflash,format=raw,file={vars_file}"] + medium
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.raw = b""
        self.text = ""
        self.pos = 0
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()


def boot(work, iso, as_cdrom, device_prefix, failures):
    what = "CD-ROM" if as_cdrom else "disk"
    m = IsoMachine(iso, as_cdrom, os.path.join(work, f"vars-{what}.fd"),
                   os.path.join(work, f"boot-{what}.log"))
    try:
        m.expect(r"List the disks and partitions", 40)
        m.expect(r"Open the command line", 10)
        m.expect(r"Reboot", 10)
        m.type("c")
        m.expect(r"vorn>", 15)
        m.line("echo P=$prefix; cat $prefix/vorn.cfg")
        found = m.expect(r"P=\(([^)]*)\)/EFI/korvel", 15)
        print(f"{what}: prefix on ({found.group(1)})")
        if device_prefix and not found.group(1).startswith(device_prefix):
            failures.append(f"{what}: prefix on ({found.group(1)}), expected {device_prefix}...")
        m.expect(r"rescue medium's menu", 15)
    except Timeout as e:
        failures.append(f"{what}: {e}")
    finally:
        m.kill()


def main():
    work, iso = sys.argv[1], sys.argv[2]
    failures = []
    began = time.monotonic()
    boot(work, iso, True, "cd", failures)
    # As a disk the firmware boots the GPT's EFI system partition.
    boot(work, iso, False, "hd", failures)
    for f in failures:
        print("FAIL:", f)
    print(f"two boots in {time.monotonic() - began:.0f}s")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
