#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The HFS+ driver through vorn-fstest and the real module files: the whole
# content tree in an ISO image made by xorriso with an HFS+ partition in its
# Apple partition map (a /many of 3000 entries, a multi-MiB file, deep nesting,
# links), every directory listed and compared with the tree, a representative
# set of files compared byte for byte, on the HFS+ partition and on the ISO
# 9660 view of the same image; then the volume reshaped by hfsimage.py: files
# and the catalog spread over the extents-overflow tree, HFSX, an HFS wrapper.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
fstest=$build/vorn-fstest
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-hfsplus-test

for tool in xorriso python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 0
  fi
done
hfsimage() { python3 "$src/tests/hfsplus/hfsimage.py" "$@"; }

# run NAME ARG...: vorn-fstest ARG...; output in $work/NAME.out and NAME.err,
# exit status in $status.
run() {
  local name=$1
  shift
  status=0
  timeout 120 "$fstest" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}
expect_err() {  # NAME TEXT: the error output contains TEXT
  grep -qF -- "$2" "$work/$1.err" || fail "$1: no \`$2' in the error output: $(cat "$work/$1.err")"
}
# same DISK DEVICE PATH HOSTPATH: the file reads back byte for byte.
same() {
  run cmp --disk "$1" cmp "$2$3" "$4"
  [ "$status" -eq 0 ] || fail "cmp $2$3 on ${1##*/}: $(cat "$work/cmp.out" "$work/cmp.err" | tail -n 2)"
}

python3 "$src/tests/fs/mktree.py" "$work/tree"
tree=$work/tree
manifest=$work/tree.manifest.json
xorriso -as mkisofs -R -J -hfsplus -hfsplus-serial-no 00c0ffee12345678 -V VORNHFS \
  -o "$work/disk.iso" "$tree" >/dev/null 2>&1
read -r index _ _ < <(hfsimage partition "$work/disk.iso")
dev="(hd0,apple$index)"
disk=$work/disk.iso

# HFS+ keeps names decomposed (NFD) and lists them so; the expected listings
# and the paths to compare are in that form, the host paths as the tree has
# them. want/N: the names of directory N, "/" after directories; want/files:
# volume path and host path of each file to compare.
python3 - "$manifest" "$work/want" <<'EOF'
import json, os, sys, unicodedata
nfd = lambda s: unicodedata.normalize("NFD", s)
man = json.load(open(sys.argv[1]))
out = sys.argv[2]
want = {d: [] for d in man["dirs"]}
for d in man["dirs"]:
    if d != "/":
        want[os.path.dirname(d)].append(os.path.basename(d) + "/")
for f in list(man["files"]) + list(man["symlinks"]):
    want[os.path.dirname(f)].append(os.path.basename(f))
os.makedirs(out)
with open(out + "/dirs", "w") as index:
    for i, (d, names) in enumerate(sorted(want.items())):
        index.write(f"{i}\t{nfd(d)}\n")
        with open(f"{out}/{i}", "w") as f:
            f.write("".join(nfd(n) + "\n" for n in names))
deep = [f for f in man["files"] if f.endswith("/bottom.txt")]
files = [f for f in man["files"] if f.count("/") == 1 or f.startswith(("/boot/", "/sizes/"))]
files += deep + [f"/many/entry-{i:05d}" for i in range(0, 3000, 250)]
with open(out + "/files", "w") as f:
    for p in files:
        f.write(f"{nfd(p)}\t{p}\n")
EOF

# Every directory, listed; "." and ".." left out.
ndirs=0
while IFS=$'\t' read -r i d; do
  run ls --disk "$disk" ls "$dev$d"
  expect_status ls 0
  grep -vxF -e ./ -e ../ "$work/ls.out" | LC_ALL=C sort >"$work/ls.sorted" || true
  LC_ALL=C sort "$work/want/$i" >"$work/want.sorted"
  cmp -s "$work/ls.sorted" "$work/want.sorted" ||
    fail "ls $d: $(diff "$work/want.sorted" "$work/ls.sorted" | head -n 5 | tr '\n' ' ')"
  ndirs=$((ndirs + 1))
done <"$work/want/dirs"
[ "$ndirs" -gt 25 ] || fail "only $ndirs directories listed"

# Byte-exact: every top-level file, /boot and /sizes, the deep file, every
# 250th entry of /many.
nfiles=0
while IFS=$'\t' read -r vpath hpath; do
  same "$disk" "$dev" "$vpath" "$tree$hpath"
  nfiles=$((nfiles + 1))
done <"$work/want/files"
[ "$nfiles" -gt 30 ] || fail "only $nfiles files compared"

# Links: relative, up, absolute, through a directory; dangling and looping.
for pair in "/link-relative|/hello.txt" "/boot/link-up|/hello.txt" \
  "/link-absolute|/boot/config.cfg" "/link-dir/notes.txt|/boot/loader-files/notes.txt"; do
  same "$disk" "$dev" "${pair%%|*}" "$tree${pair##*|}"
done
run dangling --disk "$disk" cat "$dev/link-dangling"
expect_status dangling 1
expect_err dangling "not found"
run loop --disk "$disk" cat "$dev/link-loop-a"
expect_status loop 1
expect_err loop "too deep nesting of symlinks"
run notfile --disk "$disk" cat "$dev/boot"
expect_status notfile 1
expect_err notfile "not a regular file"

# Names match without regard to case on HFS+.
same "$disk" "$dev" "/MIXED CASE NAME.txt" "$tree/Mixed Case Name.TXT"
same "$disk" "$dev" "/BOOT/LOADER-FILES/Notes.Txt" "$tree/boot/loader-files/notes.txt"

# The ISO 9660 view of the same image is another driver's; both views hold
# the same files.
run isoroot --disk "$disk" ls "(hd0)/"
expect_status isoroot 0
grep -qxF "hello.txt" "$work/isoroot.out" || fail "the ISO 9660 view lists no hello.txt"
same "$disk" "(hd0)" /big.bin "$tree/big.bin"

# The HFS+ partition alone, reshaped: /big.bin in 100 extents and the catalog
# in 10, all out of order, most in the extents-overflow tree.
hfsimage extract "$disk" "$work/hfs.vol"
hfsimage fragment "$work/hfs.vol" "$work/frag.vol" --file /big.bin:100 --file /binary.dat:9 \
  --catalog 10
for f in /big.bin /binary.dat /hello.txt /many/entry-02999; do
  same "$work/frag.vol" "(hd0)" "$f" "$tree$f"
done
run fragls --disk "$work/frag.vol" ls "(hd0)/many"
[ "$(grep -c '^entry-' "$work/fragls.out")" -eq 3000 ] || fail "fragmented: /many does not list 3000 entries"

# HFSX with binary names: case matters.
hfsimage hfsx "$work/hfs.vol" "$work/hfsx.vol"
same "$work/hfsx.vol" "(hd0)" "/Mixed Case Name.TXT" "$tree/Mixed Case Name.TXT"
run hfsxcase --disk "$work/hfsx.vol" cat "(hd0)/MIXED CASE NAME.txt"
expect_status hfsxcase 1
expect_err hfsxcase "not found"

# Inside an HFS wrapper made by hformat.
if command -v hformat >/dev/null; then
  hfsimage wrap "$work/hfs.vol" "$work/wrapped.img"
  same "$work/wrapped.img" "(hd0)" /big.bin "$tree/big.bin"
  same "$work/wrapped.img" "(hd0)" /boot/vmlinuz-fake "$tree/boot/vmlinuz-fake"
else
  echo "note: hformat is not installed; the HFS wrapper is not checked"
fi

finish "hfsplus ($ndirs directories listed, $nfiles files compared)"
