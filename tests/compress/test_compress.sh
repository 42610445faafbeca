#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# gzip and lzop files read through the decompressing filters of the real module
# files (vorn-fstest --decompress) from an ext2 image made by mke2fs -d: a
# 100 MiB file (text and incompressible stretches) compressed by gzip and
# lzop, a gzip -9 file of several members, and damaged copies, which must fail
# with their messages; without --decompress the files read as stored.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
fstest=$build/vorn-fstest
for t in gzip lzop mke2fs python3; do
  if ! command -v "$t" >/dev/null 2>&1; then
    echo "SKIP: $t is needed"
    exit 0
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-compress-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
checks=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

files=$work/files
mkdir -p "$files"
# 100 MiB: 1 MiB pieces of numbered text, every eighth one random bytes.
python3 - "$work/big.dat" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(100):
        if i % 8 == 7:
            f.write(os.urandom(1 << 20))
            continue
        piece = "".join(f"piece {i} line {j} of the large test file\n" for j in range(26000)).encode()
        f.write(piece[:1 << 20].ljust(1 << 20, b"."))
PY
gzip -1 -n -c "$work/big.dat" >"$files/big.gz"
lzop -c "$work/big.dat" >"$files/big.lzo"
head -c 3000000 "$work/big.dat" >"$work/head.dat"
head -c 1000000 "$work/head.dat" | gzip -9 -c >"$files/members.gz"
tail -c +1000001 "$work/head.dat" | gzip -9 -n -c >>"$files/members.gz"
head -c 2000000 "$files/big.gz" >"$files/truncated.gz"
gzip -9 -n -c "$work/head.dat" >"$files/badcrc.gz"
python3 - "$files/badcrc.gz" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read()); b[-7] ^= 0x10
open(sys.argv[1], "wb").write(bytes(b))
PY
# A damaged lzop file: its first four blocks with a byte of the fourth
# flipped, and an end marker (a file whose end marker is elsewhere reads raw).
python3 - "$files/big.lzo" "$files/corrupt.lzo" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
flags = struct.unpack(">I", b[17:21])[0]
pos = 34 + b[33] + 4
for n in range(4):
    u, c = struct.unpack(">II", b[pos:pos + 8])
    pos += 8 + (4 if flags & 0x101 else 0) + (4 if flags & 0x202 and c != u else 0) + c
d = bytearray(b[:pos] + b"\0\0\0\0")
d[pos - 1000] ^= 0x22
open(sys.argv[2], "wb").write(bytes(d))
PY
mke2fs -q -F -t ext2 -d "$files" "$work/ext2.img" 400M >/dev/null

run() {  # run NAME ARG...: vorn-fstest ARG..., status in $status
  local name=$1
  shift
  status=0
  checks=$((checks + 1))
  timeout 300 "$fstest" --disk "$work/ext2.img" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null ||
    status=$?
}
expect_ok() {
  [ "$status" -eq 0 ] || fail "$1: exit status $status: $(tail -n 3 "$work/$1.err")"
}
expect_error() {  # NAME TEXT
  [ "$status" -eq 1 ] && grep -qF "$2" "$work/$1.err" ||
    fail "$1: status $status, expected \"$2\": $(tail -n 3 "$work/$1.err")"
}

run big-gz --decompress cmp "(hd0)/big.gz" "$work/big.dat"
expect_ok big-gz
run big-lzo --decompress cmp "(hd0)/big.lzo" "$work/big.dat"
expect_ok big-lzo
run members --decompress cmp "(hd0)/members.gz" "$work/head.dat"
expect_ok members
run stored cmp "(hd0)/big.lzo" "$files/big.lzo"
expect_ok stored
run truncated --decompress cat "(hd0)/truncated.gz"
expect_error truncated "premature end of compressed"
run badcrc --decompress cat "(hd0)/badcrc.gz"
expect_error badcrc "checksum mismatch"
run corrupt --decompress cat "(hd0)/corrupt.lzo"
expect_error corrupt "lzop file corrupted"

echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ] || exit 1
echo "all compression checks passed"
