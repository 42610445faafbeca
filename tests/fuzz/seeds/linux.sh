#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Kernel files: small bzImages with the setup header the loader accepts (and
# near misses), and the first MiB of Debian's kernel when the Linux tests have
# fetched it into the build folder.
set -eu
out=$1
if command -v python3 >/dev/null 2>&1; then
  python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def kernel(setup_sects=4, version=0x20f, xlf=0x0b, cmdline=2047, pref=0x1000000,
           init=0x40000, handover=0x190, jump=0x6a, pm=3000):
    b = bytearray((setup_sects + 1) * 512 + pm)
    b[0x1f1] = setup_sects
    b[0x1fe:0x200] = b"\x55\xaa"
    b[0x200], b[0x201] = 0xeb, jump
    b[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", b, 0x206, version)
    struct.pack_into("<H", b, 0x236, xlf)
    struct.pack_into("<I", b, 0x238, cmdline)
    struct.pack_into("<Q", b, 0x258, pref)
    struct.pack_into("<I", b, 0x260, init)
    struct.pack_into("<I", b, 0x264, handover)
    return bytes(b)
seeds = {
    "good": kernel(),
    "old": kernel(version=0x20a),
    "setup64": kernel(setup_sects=64, pm=1024),
    "tiny-cmdline": kernel(cmdline=3),
    "big-pm": kernel(init=0x1000, pm=9000),
    "long-header": kernel(jump=0xff),
    # The 64-bit handover entry (0x200 + handover_offset into the protected-mode
    # part) on its last byte, one past it, and where a 32-bit sum wraps to 0.
    "handover-last": kernel(pm=0x200 + 0x190 + 1),
    "handover-end": kernel(pm=0x200 + 0x190),
    "handover-wrap": kernel(handover=0xfffffe00),
    "short-header": kernel(jump=0x50),
}
for name, data in seeds.items():
    open(f"{out}/{name}.bz", "wb").write(data)
PY
fi
k=$(find "${VORN_BUILD_DIR:-.}/linux-cache" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | head -n 1)
if [ -n "$k" ]; then
  head -c 1048576 "$k" >"$out/debian-head.bz"
fi
