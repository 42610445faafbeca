#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# gzip files: levels 1 and 9, stored blocks, several members, a name; zlib and
# raw deflate streams of text.
set -eu
out=$1
i=0
text() { while [ $i -lt 400 ]; do echo "line $i of the seed text, boot menu entry $((i % 7))"; i=$((i + 1)); done; }
text >"$out/text.tmp"
gzip -1 -n -c "$out/text.tmp" >"$out/level1.gz"
gzip -9 -c "$out/text.tmp" >"$out/level9-named.gz"
head -c 3000 /dev/urandom | gzip -n -c >"$out/stored.gz"
{ gzip -n -c "$out/text.tmp"; printf 'second\n' | gzip -n -c; } >"$out/members.gz"
printf '' | gzip -n -c >"$out/empty.gz"
{ cat "$out/level1.gz"; head -c 64 /dev/zero; } >"$out/padded.gz"
if command -v python3 >/dev/null 2>&1; then
  python3 - "$out" <<'PY'
import sys, zlib
out = sys.argv[1]
t = open(out + "/text.tmp", "rb").read()
open(out + "/text.zlib", "wb").write(zlib.compress(t, 6))
c = zlib.compressobj(9, zlib.DEFLATED, -15)
open(out + "/text.deflate", "wb").write(c.compress(t) + c.flush())
c = zlib.compressobj(1, zlib.DEFLATED, -15, 9, zlib.Z_FIXED)
open(out + "/fixed.deflate", "wb").write(c.compress(t[:2000]) + c.flush())
# Coded and stored blocks in turn, with the empty stored blocks of sync flushes.
c = zlib.compressobj(6, zlib.DEFLATED, 15)
z = c.compress(t[:3000]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(bytes(range(256)) * 4)
open(out + "/flushed.zlib", "wb").write(z + c.flush())
PY
fi
rm -f "$out/text.tmp"
