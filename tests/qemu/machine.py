# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives QEMU with OVMF on a serial console: start, wait for text, type lines.

Every wait is bounded; the machine is killed by its PID when the test ends.
"""
import os
import re
import shutil
import subprocess
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
ANSI = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


class Timeout(Exception):
    pass


class Machine:
    def __init__(self, disk, vars_file, log_path, memory=512):
        if not os.path.exists(vars_file):
            shutil.copyfile(OVMF_VARS, vars_file)
        cmd = ["qemu-system-x86_64", "-machine", "q35", "-m", str(memory),
               "-display", "none", "-monitor", "none", "-serial", "stdio",
               "-no-reboot", "-net", "none",
               "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
               "-drive", f"if=pflash,format=raw,file={vars_file}",
               "-drive", f"format=raw,file={disk}"]
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.raw = b""
        self.text = ""
        self.pos = 0
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            self.log.write(chunk)
            self.log.flush()
            with self.lock:
                self.raw += chunk
                self.text = ANSI.sub(b"", self.raw).replace(b"\r", b"").decode("utf-8", "replace")

    def expect(self, pattern, timeout=60):
        """Waits for a regular expression after the last match; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                m = rx.search(self.text, self.pos)
                if m:
                    self.pos = m.end()
                    return m
            if self.proc.poll() is not None:
                time.sleep(0.2)
                with self.lock:
                    m = rx.search(self.text, self.pos)
                    if m:
                        self.pos = m.end()
                        return m
                raise Timeout(f"QEMU exited while waiting for {pattern!r}")
            time.sleep(0.05)
        raise Timeout(f"no {pattern!r} within {timeout}s; last output: {self.text[-600:]!r}")

    def output_since(self, start):
        with self.lock:
            return self.text[start:]

    def type(self, text, delay=0.02):
        """Types text one key at a time (the serial line has a small FIFO)."""
        for ch in text:
            self.proc.stdin.write(ch.encode())
            self.proc.stdin.flush()
            time.sleep(delay)

    def line(self, text):
        self.type(text + "\r")

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()
