# SPDX-License-Identifier: GPL-3.0-or-later
"""Boots the rescue shell on OVMF with each QEMU display card, runs videotest
in a mode of the direct driver and takes the screen through the monitor.

Arguments: WORK DIRECT_DISK GOP_DISK CHECK_SCREENS (the first disk's image
has the direct drivers, the second's the firmware GOP adapter). Every wait is bounded; each machine is
killed when its part ends.
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402


class ScreenMachine(machine.Machine):
    """The serial-console machine with a display card and a monitor socket."""

    def __init__(self, disk, vars_file, log_path, vga, monitor):
        self.monitor_path = monitor
        orig = subprocess.Popen

        def popen(cmd, **kw):
            cmd = [c for c in cmd]
            i = cmd.index("-monitor")
            cmd[i + 1] = f"unix:{monitor},server,nowait"
            cmd += ["-vga", vga]
            return orig(cmd, **kw)

        subprocess.Popen = popen
        try:
            super().__init__(disk, vars_file, log_path)
        finally:
            subprocess.Popen = orig

    def monitor(self, command, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.monitor_path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        s.settimeout(timeout)
        out = b""
        try:
            while b"(qemu)" not in out:
                out += s.recv(4096)
            s.sendall(command.encode() + b"\n")
            out = b""
            while out.count(b"(qemu)") < 1:
                out += s.recv(4096)
        finally:
            s.close()
        return out.decode("utf-8", "replace")


def run(work, disk, check, name, vga, adapter, mode, w, h):
    vars_file = os.path.join(work, f"vars-{name}.fd")
    m = ScreenMachine(disk, vars_file, os.path.join(work, f"{name}.log"), vga,
                      os.path.join(work, f"{name}.mon"))
    try:
        m.expect(r"vorn rescue> ", timeout=120)
        m.line("videoinfo")
        m.expect(f"Adapter `{adapter}':", timeout=30)
        if mode == "auto":
            # The adapter's own choice: the display's preferred mode.
            pref = m.expect(r"preferred mode \(EDID\): (\d+)x(\d+)", timeout=30)
            w, h = int(pref.group(1)), int(pref.group(2))
        m.expect(r"vorn rescue> ", timeout=30)
        m.line(f"videotest {mode}")
        time.sleep(3)  # the picture is drawn before videotest waits for a key
        shot = os.path.join(work, f"{name}.ppm")
        # The screen is taken once it settled: two dumps alike.
        prev = None
        for _ in range(10):
            if os.path.exists(shot):
                os.remove(shot)
            m.monitor(f"screendump {shot}")
            for _ in range(50):
                if os.path.exists(shot) and os.path.getsize(shot) > 0:
                    break
                time.sleep(0.1)
            time.sleep(0.5)
            data = open(shot, "rb").read()
            if data == prev:
                break
            prev = data
            time.sleep(1)
        m.type("\r")
        m.expect(r"vorn rescue> ", timeout=30)
        result = subprocess.run(["/usr/bin/python3", check, shot, "picture", str(w), str(h)])
        if result.returncode != 0:
            print(f"{name}: the screen is not the test picture")
            return False
        return True
    finally:
        m.kill()


def main():
    work, direct, gop, check = sys.argv[1:5]
    ok = run(work, direct, check, "bochs", "std", "Bochs PCI Video Driver", "auto", 0, 0)
    ok = run(work, direct, check, "cirrus", "cirrus", "Cirrus CLGD 5446 PCI Video Driver",
             "640x480", 640, 480) and ok
    ok = run(work, gop, check, "gop", "std", "EFI GOP driver", "800x600", 800, 600) and ok
    sys.exit(0 if ok else 1)


main()
