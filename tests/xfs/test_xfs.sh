#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The xfs module through vorn-fstest (the hosted loader with the real module
# files) on volumes that mkfs.xfs makes from the full content tree: a version
# 5 volume with today's defaults and one with 1 KiB blocks (filled through a
# loop mount), a version 4 volume (filled through a prototype file), and a GPT
# disk holding one. Every directory is listed and compared with the tree, a
# representative set of files is compared byte for byte, links are followed,
# and damaged copies end in errors.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
fstest=$build/vorn-fstest
for tool in mkfs.xfs xfs_db python3 sgdisk; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing"
    exit 0
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-xfs-test.XXXXXX")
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
  local name=$1
  shift
  status=0
  checks=$((checks + 1))
  timeout 120 "$fstest" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}

tree=$work/tree
python3 "$src/tests/fs/mktree.py" "$tree"

images=()
if [ "$(id -u)" = 0 ] && losetup -f >/dev/null 2>&1; then
  bash "$src/tests/xfs/mkimage.sh" -o "-L default -m uuid=11111111-2222-4333-8444-555555555555" \
    "$work/v5.img" "$tree"
  bash "$src/tests/xfs/mkimage.sh" -o "-b size=1024 -n size=4096 -m bigtime=0" \
    "$work/v5-1k.img" "$tree"
  images+=(v5 v5-1k)
else
  echo "note: no loop mounts here; version 5 volumes left out"
fi
bash "$src/tests/xfs/mkimage.sh" -p -o "-m crc=0" "$work/v4.img" "$tree"
images+=(v4)

# The directory forms the volumes must cover, as xfs_db sees them.
form() {  # IMAGE PATH
  local img=$1 path=$2 bs
  bs=$(xfs_db -r -c "sb 0" -c "p blocksize" "$img" | sed 's/.* = //')
  case $(xfs_db -r -c "path $path" -c "p core.format" "$img") in
    *local*) echo local ;;
    *btree*) echo btree ;;
    *)
      xfs_db -r -c "path $path" -c bmap "$img" | awk -v leaf=$(((1 << 35) / bs)) \
        -v free=$(((1 << 36) / bs)) '
        { o = $3 + 0; if (o >= free) f = "node"; else if (o >= leaf && f == "") f = "leaf" }
        END { print f == "" ? "block" : f }'
      ;;
  esac
}
# /many outgrows a node directory's extent list and is mapped by a B+tree.
for img in "${images[@]}"; do
  for pair in "/boot local" "/ block" "/many btree"; do
    got=$(form "$work/$img.img" "${pair% *}")
    [ "$got" = "${pair#* }" ] || fail "$img: ${pair% *} is a $got directory, not ${pair#* }"
  done
done

# What a listing of DIR must show: "./", "../", the names, "/" after folders.
# A prototype file cannot name files with white space; a mounted volume has
# /prealloc.bin besides the tree.
expected() {  # DIR PROTO
  {
    printf './\n../\n'
    if [ "$1" = "" ] && [ "$2" = 0 ]; then echo prealloc.bin; fi
    find "$tree$1" -mindepth 1 -maxdepth 1 -printf '%f %y\n' | while read -r line; do
      name=${line% *}
      if [ "$2" = 1 ] && [[ $name =~ [[:space:]] ]]; then continue; fi
      if [ "${line##* }" = d ]; then echo "$name/"; else echo "$name"; fi
    done
  } | LC_ALL=C sort
}

for img in "${images[@]}"; do
  proto=0
  [ "$img" = v4 ] && proto=1
  disk=(--disk "$work/$img.img")
  # Every directory of the tree.
  while read -r dir; do
    rel=${dir#"$tree"}
    run ls "${disk[@]}" ls "(hd0)${rel:-/}"
    if [ "$status" -ne 0 ]; then
      fail "$img: ls ${rel:-/}: status $status: $(cat "$work/ls.err")"
      continue
    fi
    LC_ALL=C sort "$work/ls.out" >"$work/ls.sorted"
    expected "$rel" "$proto" >"$work/ls.want"
    cmp -s "$work/ls.sorted" "$work/ls.want" ||
      fail "$img: ls ${rel:-/} differs: $(diff "$work/ls.want" "$work/ls.sorted" | head -5)"
  done < <(find "$tree" -type d)

  # Every top-level file, the sizes, the boot files, the deep file, a sample
  # of /many: byte for byte.
  files=$(cd "$tree" && find . -maxdepth 1 -type f | sed 's|^\.||')
  files+=$'\n'$(cd "$tree" && find ./sizes ./boot -type f | sed 's|^\.||')
  files+=$'\n'$(cd "$tree" && find ./deep -type f | sed 's|^\.||')
  for i in 0 1 2 999 1500 2998 2999; do
    files+=$'\n'$(printf '/many/entry-%05d' $i)
  done
  while read -r f; do
    [ -n "$f" ] || continue
    if [ "$proto" = 1 ] && [[ $f =~ [[:space:]] ]]; then continue; fi
    run cmp "${disk[@]}" cmp "(hd0)$f" "$tree$f"
    [ "$status" -eq 0 ] || fail "$img: cmp $f: status $status: $(cat "$work/cmp.out" "$work/cmp.err")"
  done <<<"$files"

  # Links: relative, upwards, absolute, to a folder; dangling; a loop.
  while IFS='|' read -r path want; do
    run link "${disk[@]}" cmp "(hd0)$path" "$tree$want"
    [ "$status" -eq 0 ] || fail "$img: $path: status $status: $(cat "$work/link.err")"
  done <<EOF
/link-relative|/hello.txt
/boot/link-up|/hello.txt
/link-absolute|/boot/config.cfg
/link-dir/notes.txt|/boot/loader-files/notes.txt
EOF
  run dangling "${disk[@]}" cat "(hd0)/link-dangling"
  [ "$status" -eq 1 ] && grep -qF "not found" "$work/dangling.err" ||
    fail "$img: dangling link: status $status: $(cat "$work/dangling.err")"
  run loop "${disk[@]}" cat "(hd0)/link-loop-a"
  [ "$status" -eq 1 ] && grep -qF "too deep nesting of symlinks" "$work/loop.err" ||
    fail "$img: link loop: status $status: $(cat "$work/loop.err")"
  if [ "$proto" = 0 ]; then
    # Preallocated space reads as zeros (mkimage.sh put stale bytes under it).
    head -c $((1 << 20)) /dev/zero >"$work/prealloc.want"
    printf 'P%.0s' $(seq 4096) | dd of="$work/prealloc.want" bs=4096 seek=128 conv=notrunc status=none
    run prealloc "${disk[@]}" cmp "(hd0)/prealloc.bin" "$work/prealloc.want"
    [ "$status" -eq 0 ] || fail "$img: prealloc.bin: $(cat "$work/prealloc.out" "$work/prealloc.err")"
  fi
done

# A GPT disk with the volume in its partition, after a disk of another kind.
mkfs.vfat -C "$work/fat.img" 4096 >/dev/null
truncate -s 400M "$work/gpt.img"
sgdisk -n 1:2048:+330M -t 1:8300 "$work/gpt.img" >/dev/null
dd if="$work/v4.img" of="$work/gpt.img" bs=1M seek=1 conv=notrunc,sparse status=none
run gptls --disk "$work/fat.img" --disk "$work/gpt.img" ls "(hd1,gpt1)/boot"
[ "$status" -eq 0 ] && grep -qxF "vmlinuz-fake" "$work/gptls.out" ||
  fail "gpt: ls: status $status: $(cat "$work/gptls.err")"
run gptcmp --disk "$work/fat.img" --disk "$work/gpt.img" cmp "(hd1,gpt1)/big.bin" "$tree/big.bin"
[ "$status" -eq 0 ] || fail "gpt: cmp big.bin: $(cat "$work/gptcmp.out" "$work/gptcmp.err")"

# Damaged copies: a bad superblock is no filesystem at all; a volume cut
# short fails where it is read past its end. Never a crash (status 0 or 1).
cp --sparse=always "$work/v4.img" "$work/bad.img"
printf 'XFSC' | dd of="$work/bad.img" bs=1 conv=notrunc status=none
run badsb --disk "$work/bad.img" ls "(hd0)/"
[ "$status" -eq 1 ] && grep -qF "unknown filesystem" "$work/badsb.err" ||
  fail "bad superblock: status $status: $(cat "$work/badsb.err")"
for cut in 4096 1M 40M; do
  cp --sparse=always "$work/v4.img" "$work/cut.img"
  truncate -s $cut "$work/cut.img"
  for args in "ls (hd0)/" "ls (hd0)/many" "cmp (hd0)/big.bin $tree/big.bin" "cat (hd0)/link-dir/notes.txt"; do
    # shellcheck disable=SC2086
    run cut --disk "$work/cut.img" $args
    [ "$status" -le 1 ] || fail "cut at $cut: $args: status $status: $(tail -3 "$work/cut.err")"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures of $checks check(s) failed" >&2
  exit 1
fi
echo "all $checks xfs checks passed"
