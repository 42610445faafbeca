# SPDX-License-Identifier: GPL-3.0-or-later
"""The themed menu on OVMF with QEMU's standard VGA (the firmware's GOP),
watched through the monitor: screendump for what a user sees, sendkey for
the keyboard. Every wait is bounded; QEMU is killed by its PID at the end.

    picmenu.py WORK DISK
"""
import os
import shutil
import socket
import subprocess
import sys
import time

from PIL import Image

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

DESKTOP = (0x20, 0x40, 0x60)
RED = (255, 0, 0)
YELLOW = (255, 255, 0)
GREY = (0xa8, 0xa8, 0xa8)


class Monitor:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.sock.settimeout(30)
        self._until_prompt()

    def _until_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("the monitor closed")
            data += chunk
        return data

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self._until_prompt()


def main():
    work, disk = sys.argv[1], sys.argv[2]
    vars_file = os.path.join(work, "vars.fd")
    shutil.copyfile(OVMF_VARS, vars_file)
    sock = os.path.join(work, "monitor.sock")
    serial = os.path.join(work, "serial.log")
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-m", "512", "-vga", "std",
           "-display", "none", "-monitor", f"unix:{sock},server,nowait",
           "-serial", f"file:{serial}", "-no-reboot", "-net", "none",
           "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
           "-drive", f"if=pflash,format=raw,file={vars_file}",
           "-drive", f"format=raw,file={disk}"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    shots = [0]
    try:
        mon = Monitor(sock, time.monotonic() + 30)

        def screen():
            shots[0] += 1
            path = os.path.join(work, "shot%d.ppm" % shots[0])
            mon.command(f"screendump {path}")
            for _ in range(50):  # QEMU writes the file before it answers; be safe
                if os.path.exists(path) and os.path.getsize(path) > 0:
                    break
                time.sleep(0.1)
            img = Image.open(path).convert("RGB")
            img.load()
            return img

        def wait(what, test, timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if proc.poll() is not None:
                    raise RuntimeError(f"QEMU ended while waiting for {what}")
                img = screen()
                if img.size == (800, 600) and test(img):
                    return img
                time.sleep(1)
            raise RuntimeError(f"no {what} within {timeout}s (see {work}/shot{shots[0]}.ppm)")

        def count(img, box, colour):
            x0, y0, x1, y1 = box
            px = img.load()
            return sum(1 for y in range(y0, y1) for x in range(x0, x1) if px[x, y] == colour)

        def highlight(img):
            """The entry under the red selection box (0 or 1), or None."""
            px = img.load()
            for i, y in enumerate((120, 170)):
                if px[690, y] == RED and px[690, 170 if i == 0 else 120] == DESKTOP:
                    return i
            return None

        def menu_shown(img):
            px = img.load()
            return (px[10, 10] == DESKTOP and px[790, 590] == DESKTOP and highlight(img) == 0
                    and count(img, (140, 100, 540, 140), (255, 255, 255)) > 0
                    and count(img, (100, 450, 700, 480), YELLOW) > 0 and px[100, 500] == (255,) * 3)

        # The menu with the first entry highlighted, its icons, countdown and bar.
        img = wait("themed menu", menu_shown, 180)
        if count(img, (100, 104, 132, 136), (0, 0, 255)) == 0:
            raise RuntimeError("no icon beside the first entry")
        # Down moves the highlight.
        mon.command("sendkey down")
        wait("highlight on the second entry", lambda i: highlight(i) == 1, 30)
        # The command line in the graphical terminal.
        mon.command("sendkey c")
        before = wait("command line", lambda i: count(i, (0, 0, 800, 600), GREY) > 100, 30)
        grey = count(before, (0, 0, 800, 600), GREY)
        for key in ["e", "c", "h", "o", "spc", "p", "i", "x", "t", "e", "r", "m", "ret"]:
            mon.command(f"sendkey {key}")
            time.sleep(0.05)
        wait("the command's output", lambda i: count(i, (0, 0, 800, 600), GREY) > grey + 100, 30)
        # Escape returns to the menu; Enter starts the highlighted entry.
        mon.command("sendkey esc")
        img = wait("the menu again", lambda i: highlight(i) is not None, 30)
        chosen = ("first", "second")[highlight(img)]
        mon.command("sendkey ret")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(serial, "rb") as f:
                if f"started: {chosen}".encode() in f.read():
                    break
            if proc.poll() is not None:
                time.sleep(0.5)
                with open(serial, "rb") as f:
                    if f"started: {chosen}".encode() in f.read():
                        break
                raise RuntimeError(f"QEMU ended before the {chosen} entry reported")
            time.sleep(0.5)
        else:
            raise RuntimeError(f"the {chosen} entry did not start")
        print(f"themed menu on OVMF: drawn, Down moved the highlight, the command line ran, "
              f"Enter started the {chosen} entry")
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the reason, then a failing status for the test
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
