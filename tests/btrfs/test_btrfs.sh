#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Btrfs through vorn-fstest (the real module files): the full content tree on a
# single-device volume made by mkfs.btrfs --rootdir, compared listing by listing
# and byte for byte; multi-device volumes (RAID0/1/10/5/6) complete and with
# members missing where the profile allows, their members found by scanning the
# disks; subvolumes, preallocated and sparse files; files compressed with
# zlib, LZO and zstd.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
fstest=$build/vorn-fstest
for t in mkfs.btrfs btrfs losetup mount python3; do
  if ! command -v "$t" >/dev/null 2>&1; then
    echo "SKIP: $t is needed"
    exit 0
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-btrfs-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
checks=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME ARG...: vorn-fstest ARG...; output in $work/NAME.out and NAME.err,
# exit status in $status.
run() {
  local name=${1//\//_}
  shift
  status=0
  checks=$((checks + 1))
  timeout 120 "$fstest" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}
expect_ok() {
  [ "$status" -eq 0 ] || fail "$1: exit status $status: $(tail -n 3 "$work/${1//\//_}.err")"
}

if ! bash "$src/tests/btrfs/mkimages.sh" "$work/img" >"$work/mkimages.log" 2>&1; then
  if grep -qiE 'loop|mount' "$work/mkimages.log"; then
    echo "SKIP: loop devices or btrfs mounts are not available: $(tail -n 2 "$work/mkimages.log")"
    exit 0
  fi
  cat "$work/mkimages.log" >&2
  exit 1
fi
img=$work/img
tree=$img/tree

# The expected listing of every directory of the tree, "/" after directories.
python3 - "$tree.manifest.json" "$work/expect" <<'EOF'
import json, os, sys
m = json.load(open(sys.argv[1]))
out = sys.argv[2]
os.makedirs(out, exist_ok=True)
kids = {d: [] for d in m["dirs"]}
def parent(p):
    return p.rsplit("/", 1)[0] or "/"
for d in m["dirs"]:
    if d != "/":
        kids[parent(d)].append(d.rsplit("/", 1)[1] + "/")
for f in list(m["files"]) + list(m["symlinks"]):
    kids[parent(f)].append(f.rsplit("/", 1)[1])
with open(out + "/dirs", "w") as index:
    for i, (d, names) in enumerate(sorted(kids.items())):
        with open(f"{out}/{i}", "w") as f:
            f.write("".join(n + "\n" for n in sorted(names)))
        index.write(f"{i}\t{d}\n")
EOF

# ls DISKS... -- PATH EXPECTED: the sorted listing equals the file EXPECTED.
check_ls() {
  local name=${1//\//_} path=$2 expected=$3
  shift 3
  run "$name" "$@" ls "(hd0)$path"
  expect_ok "$name"
  LC_ALL=C sort "$work/$name.out" >"$work/$name.sorted"
  LC_ALL=C sort "$expected" >"$work/$name.want"
  cmp -s "$work/$name.sorted" "$work/$name.want" ||
    fail "$name: listing of $path differs: $(diff "$work/$name.want" "$work/$name.sorted" | head -n 5)"
}
# check_cmp NAME PATH DISK-ARGS...: the file at PATH equals the tree's.
check_cmp() {
  local name=$1 path=$2
  shift 2
  run "$name" "$@" cmp "(hd0)$path" "$tree$path"
  expect_ok "$name"
}

# Single device: every directory listed, a representative set of files compared.
single=(--disk "$img/single.img")
while IFS=$'\t' read -r i dir; do
  check_ls "ls-$i" "$dir" "$work/expect/$i" "${single[@]}"
done <"$work/expect/dirs"
files=$(cd "$tree" && find . -maxdepth 1 -type f | sed 's/^\.//'; find ./boot ./sizes ./deep -type f | sed 's/^\.//';
  find ./many -type f | sort | awk 'NR % 250 == 1' | sed 's/^\.//')
n=0
while IFS= read -r f; do
  n=$((n + 1))
  check_cmp "cmp-$n" "$f" "${single[@]}"
done <<<"$files"
for link in /link-relative:/hello.txt /boot/link-up:/hello.txt /link-absolute:/boot/config.cfg \
  /link-dir/notes.txt:/boot/loader-files/notes.txt; do
  run link "${single[@]}" cmp "(hd0)${link%%:*}" "$tree${link##*:}"
  expect_ok "link ${link%%:*}"
done
run loop "${single[@]}" cat "(hd0)/link-loop-a"
[ "$status" -eq 1 ] && grep -qF "too deep nesting of symlinks" "$work/loop.err" ||
  fail "link loop: status $status, $(cat "$work/loop.err")"

# Multi-device volumes: complete, then with members missing.
sets=(
  "raid0-1 raid0-2"
  "raid1-1 raid1-2" "raid1-1" "raid1-2"
  "raid10-1 raid10-2 raid10-3 raid10-4" "raid10-2 raid10-3 raid10-4" "raid10-1 raid10-2 raid10-4"
  "raid5-1 raid5-2 raid5-3" "raid5-2 raid5-3" "raid5-1 raid5-3"
  "raid6-1 raid6-2 raid6-3 raid6-4" "raid6-1 raid6-2 raid6-3" "raid6-2 raid6-3" "raid6-1 raid6-4"
)
many_expect=$(awk -F'\t' '$2 == "/many" {print $1}' "$work/expect/dirs")
for set in "${sets[@]}"; do
  args=()
  for m in $set; do args+=(--disk "$img/$m.img"); done
  tag=${set// /+}
  for f in /big.bin /binary.dat /boot/vmlinuz-fake /sparse.bin /many/entry-02999 /sizes/s4097; do
    check_cmp "$tag$f" "$f" "${args[@]}"
  done
  check_ls "$tag-many" /many "$work/expect/$many_expect" "${args[@]}"
done
# A member the profile cannot do without.
for set in "raid5-1" "raid6-1" "raid0-2"; do
  run "missing-$set" --disk "$img/$set.img" cmp "(hd0)/big.bin" "$tree/big.bin"
  [ "$status" -eq 1 ] || fail "missing-$set: status $status, expected 1"
done

# Subvolumes, preallocated and sparse files.
feat=(--disk "$img/features.img")
run feat-inside "${feat[@]}" cat "(hd0)/nested/deep.txt"
expect_ok feat-inside
[ "$(cat "$work/feat-inside.out")" = "nested deep" ] || fail "nested subvolume: $(cat "$work/feat-inside.out")"
head -c 1048576 /dev/zero >"$work/zeros"
run prealloc "${feat[@]}" cmp "(hd0)/prealloc.bin" "$work/zeros"
expect_ok prealloc

# Compressed files: inline and regular extents of each compression on the
# features volume, and the whole tree written with each compression.
for c in zlib lzo zstd; do
  (yes "compressible text $c" || true) | head -c 1500 >"$work/small-$c.txt"
  (yes "compressible text $c" || true) | head -c 300000 >"$work/big-$c.txt"
  for f in small big; do
    run "feat-$f-$c" "${feat[@]}" cmp "(hd0)/$f-$c.txt" "$work/$f-$c.txt"
    expect_ok "feat-$f-$c"
  done
  comp=(--disk "$img/compress-$c.img")
  seq 1 400000 >"$work/seq.txt"
  run "compress-$c-seq" "${comp[@]}" cmp "(hd0)/seq.txt" "$work/seq.txt"
  expect_ok "compress-$c-seq"
  n=0
  while IFS= read -r f; do
    n=$((n + 1))
    check_cmp "compress-$c-$n" "$f" "${comp[@]}"
  done <<<"$files"
done

echo "$checks checks, $failures failed"
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "all btrfs checks passed"
