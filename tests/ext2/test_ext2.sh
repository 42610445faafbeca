#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The ext2 driver through vorn-fstest and the real module files: the whole
# content tree on an ext4 partition of a GPT disk (hashed /many of 3000
# entries, a multi-MiB file, holes, deep nesting, links), every directory
# listed and compared with the tree, a representative set of files compared
# byte for byte; ext2 and ext3 whole-disk volumes; and an ext4 volume written
# by the running kernel with preallocated space and a 60-byte link.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
fstest=$build/vorn-fstest
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-ext2-test.XXXXXX")
loopdev=
cleanup() {
  if mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt" || true; fi
  if [ -n "$loopdev" ]; then losetup -d "$loopdev" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME ARG...: vorn-fstest ARG...; output in $work/NAME.out and NAME.err,
# exit status in $status.
run() {
  local name=$1
  shift
  status=0
  timeout 120 "$fstest" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}
expect_status() {
  [ "$status" -eq "$2" ] ||
    fail "$1: exit status $status, expected $2; stderr: $(tail -n 3 "$work/$1.err")"
}
expect_err() {  # NAME TEXT: the error output contains TEXT
  grep -qF -- "$2" "$work/$1.err" || fail "$1: no \`$2' in the error output: $(cat "$work/$1.err")"
}

for tool in mkfs.ext4 e2fsck debugfs sgdisk python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 0
  fi
done

python3 "$src/tests/fs/mktree.py" "$work/tree"
tree=$work/tree
manifest=$work/tree.manifest.json

# An ext4 partition (64bit, metadata_csum, extents, flex_bg: the mke2fs
# defaults) on a GPT disk; e2fsck -D turns the big directories into hashed ones.
uuid=3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8
mkfs.ext4 -q -F -L vorn-root -U "$uuid" -d "$tree" "$work/part.img" 200M >/dev/null
e2fsck -fyD "$work/part.img" >/dev/null 2>&1 || [ $? -le 1 ]
if debugfs -R 'htree /many' "$work/part.img" 2>&1 | grep -q "Not a hash-indexed"; then
  fail "/many is not a hashed directory on the ext4 partition"
fi
truncate -s 220M "$work/disk.img"
sgdisk -n 1:2048:+200M -t 1:8300 "$work/disk.img" >/dev/null
dd if="$work/part.img" of="$work/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
dev='(hd0,gpt1)'

# Each directory of the manifest, listed: names one a line, "/" after
# directories; "." and ".." left out, lost+found added to the root.
python3 - "$manifest" "$work/want" <<'EOF'
import json, os, sys
man = json.load(open(sys.argv[1]))
want = {d: [] for d in man["dirs"]}
def add(path, shown):
    parent = os.path.dirname(path)
    want[parent].append(shown)
for d in man["dirs"]:
    if d != "/":
        add(d, os.path.basename(d) + "/")
for f in list(man["files"]) + list(man["symlinks"]):
    add(f, os.path.basename(f))
want["/"].append("lost+found/")
os.makedirs(sys.argv[2])
with open(sys.argv[2] + "/dirs", "w") as index:
    for i, (d, names) in enumerate(sorted(want.items())):
        index.write(f"{i}\t{d}\n")
        with open(f"{sys.argv[2]}/{i}", "w") as f:
            f.write("".join(n + "\n" for n in sorted(names)))
EOF
ndirs=0
while IFS=$'\t' read -r i d; do
  run ls --disk "$work/disk.img" ls "$dev$d"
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
deep=$(cd "$tree" && find deep -name bottom.txt)
files=()
while IFS= read -r f; do files+=("/$f"); done < <(cd "$tree" && find . -maxdepth 1 -type f -printf '%P\n')
for f in boot/vmlinuz-fake boot/config.cfg boot/loader-files/notes.txt "$deep"; do files+=("/$f"); done
for f in "$tree"/sizes/*; do files+=("/sizes/${f##*/}"); done
for i in $(seq 0 250 2999); do files+=("$(printf '/many/entry-%05d' "$i")"); done
for f in "${files[@]}"; do
  run cmp --disk "$work/disk.img" cmp "$dev$f" "$tree$f"
  [ "$status" -eq 0 ] || fail "cmp $f: $(cat "$work/cmp.out" "$work/cmp.err" | tail -n 2)"
done
[ "${#files[@]}" -gt 30 ] || fail "only ${#files[@]} files compared"

# Links: relative, up, absolute, through a directory; dangling and looping.
for pair in "/link-relative|/hello.txt" "/boot/link-up|/hello.txt" \
  "/link-absolute|/boot/config.cfg" "/link-dir/notes.txt|/boot/loader-files/notes.txt"; do
  run link --disk "$work/disk.img" cmp "$dev${pair%%|*}" "$tree${pair##*|}"
  [ "$status" -eq 0 ] || fail "link ${pair%%|*}: $(cat "$work/link.out" "$work/link.err" | tail -n 2)"
done
run dangling --disk "$work/disk.img" cat "$dev/link-dangling"
expect_status dangling 1
expect_err dangling "not found"
run loop --disk "$work/disk.img" cat "$dev/link-loop-a"
expect_status loop 1
expect_err loop "too deep nesting of symlinks"
run notfile --disk "$work/disk.img" cat "$dev/boot"
expect_status notfile 1
expect_err notfile "not a regular file"

# ext2 with 1 KiB blocks (indirect blocks) and ext3, as whole disks.
for kind in "ext2 -b 1024" "ext3 -b 4096"; do
  set -- $kind
  mkfs."$1" -q -F "$2" "$3" -d "$tree" "$work/$1.img" 100M >/dev/null
  for f in /big.bin /sparse.bin /binary.dat "/$deep" /many/entry-02999; do
    run "$1" --disk "$work/$1.img" cmp "$f" "$tree$f"
    [ "$status" -eq 0 ] || fail "$1 cmp $f: $(cat "$work/$1.out" "$work/$1.err" | tail -n 2)"
  done
  run "$1-ls" --disk "$work/$1.img" ls /many
  [ "$(grep -c '^entry-' "$work/$1-ls.out")" -eq 3000 ] || fail "$1: /many does not list 3000 entries"
done

# Written by the running kernel: space preallocated over the blocks of a
# deleted random file (unwritten extents read as zeros, not stale bytes), and
# a link whose 60-byte target the kernel keeps in a block.
truncate -s 64M "$work/kernel.img"
mkfs.ext4 -q -F -b 4096 "$work/kernel.img"
mkdir "$work/mnt"
if loopdev=$(losetup -f --show "$work/kernel.img" 2>/dev/null) && mount "$loopdev" "$work/mnt" 2>/dev/null; then
  head -c $((4 << 20)) /dev/urandom >"$work/mnt/junk"
  sync
  rm "$work/mnt/junk"
  sync
  fallocate -l $((4 << 20)) "$work/mnt/prealloc"
  target=$(printf 'b%.0s' $(seq 60))
  printf 'sixty\n' >"$work/mnt/$target"
  ln -s "$target" "$work/mnt/link60"
  umount "$work/mnt"
  losetup -d "$loopdev"
  loopdev=
  debugfs -R 'stat /prealloc' "$work/kernel.img" 2>/dev/null | grep -qF '[u]' ||
    fail "fallocate made no unwritten extent"
  first=$(debugfs -R 'bmap /prealloc 0' "$work/kernel.img" 2>/dev/null | awk '{print $1}')
  if [ "$(dd if="$work/kernel.img" bs=4096 skip="$first" count=1024 status=none | tr -d '\0' | head -c 1 | wc -c)" -eq 0 ]; then
    echo "note: the preallocated blocks hold no stale bytes this time"
  fi
  head -c $((4 << 20)) /dev/zero >"$work/zeros"
  run unwritten --disk "$work/kernel.img" cmp /prealloc "$work/zeros"
  [ "$status" -eq 0 ] || fail "unwritten extents do not read as zeros: $(cat "$work/unwritten.out" "$work/unwritten.err" | tail -n 2)"
  run link60 --disk "$work/kernel.img" cat /link60
  [ "$status" -eq 0 ] && [ "$(cat "$work/link60.out")" = sixty ] ||
    fail "60-byte link: $(cat "$work/link60.out" "$work/link60.err" | tail -n 2)"
else
  [ -z "$loopdev" ] || { losetup -d "$loopdev"; loopdev=; }
  echo "note: no loop mount here; the kernel-written volume is not checked"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all ext2 checks passed ($ndirs directories listed, ${#files[@]} files compared)"
