#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-fstest: listings and byte-exact reads through the boot loader's storage
# stack on FAT images made by mkfs.vfat and mtools (a whole-disk FAT and a GPT
# disk with a FAT partition), the comparisons, and the errors and exit codes.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
fstest=$build/vorn-fstest
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-fstest-test
export MTOOLS_SKIP_CHECK=1

# run NAME ARG...: vorn-fstest ARG...; output in $work/NAME.out and NAME.err,
# exit status in $status.
run() {
  local name=$1
  shift
  status=0
  timeout 120 "$fstest" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}
expect_out() {  # NAME TEXT: the whole standard output is TEXT
  [ "$(cat "$work/$1.out")" = "$2" ] || fail "$1: output \`$(cat "$work/$1.out")', expected \`$2'"
}
expect_err() {  # NAME TEXT: the error output contains TEXT
  grep -qF -- "$2" "$work/$1.err" || fail "$1: no \`$2' in the error output: $(cat "$work/$1.err")"
}

# The files: text, a multi-MiB random file deep in directories, an empty file,
# a long name.
head -c $((5 * 1024 * 1024 + 321)) /dev/urandom >"$work/big.bin"
printf 'first line\nsecond line\n' >"$work/text.txt"
: >"$work/empty.txt"
printf 'long\n' >"$work/A long file name.txt"
fill() {  # fill FAT-IMAGE
  mmd -i "$1" ::/dir ::/dir/sub
  mcopy -i "$1" "$work/big.bin" ::/dir/sub/big.bin
  mcopy -i "$1" "$work/text.txt" "$work/empty.txt" "$work/A long file name.txt" ::/
}
mkfs.vfat -n WHOLE -C "$work/whole.img" 16384 >/dev/null
fill "$work/whole.img"
truncate -s 40M "$work/gpt.img"
sgdisk -n 1:2048:34815 -t 1:ef00 "$work/gpt.img" >/dev/null
mkfs.vfat -n PART -C "$work/part.img" 16384 >/dev/null
fill "$work/part.img"
dd if="$work/part.img" of="$work/gpt.img" bs=512 seek=2048 conv=notrunc status=none

# Listings: the devices, a directory (with "/" after directories), one a line.
run devices --disk "$work/whole.img" --disk "$work/gpt.img" ls
expect_status devices 0
expect_out devices "$(printf 'hd0\nhd1\nhd1,gpt1')"
run root --disk "$work/whole.img" ls '(hd0)/'
expect_status root 0
for name in dir/ text.txt empty.txt "A long file name.txt"; do
  grep -qxF -- "$name" "$work/root.out" || fail "root: \`$name' not listed"
done
run sub --disk "$work/gpt.img" ls '(hd0,gpt1)/dir/sub'
expect_status sub 0
grep -qxF big.bin "$work/sub.out" || fail "sub: big.bin not listed"

# Byte-exact reads, on the whole-disk FAT and on the GPT partition; a path
# without a device is on the first disk's first partition.
for pair in "whole.img|(hd0)" "gpt.img|(hd0,gpt1)" "gpt.img|"; do
  img=${pair%%|*}
  dev=${pair##*|}
  run cat --disk "$work/$img" cat "$dev/text.txt"
  expect_status cat 0
  cmp -s "$work/cat.out" "$work/text.txt" || fail "cat $dev on $img: bytes differ"
  rm -f "$work/copy.bin"
  run cp --disk "$work/$img" cp "$dev/dir/sub/big.bin" "$work/copy.bin"
  expect_status cp 0
  cmp -s "$work/copy.bin" "$work/big.bin" || fail "cp $dev on $img: bytes differ"
  run cmp --disk "$work/$img" cmp "$dev/dir/sub/big.bin" "$work/big.bin"
  expect_status cmp 0
  expect_out cmp ""
done
run empty --disk "$work/whole.img" cat /empty.txt
expect_status empty 0
if [ -s "$work/empty.out" ]; then fail "empty: bytes from an empty file"; fi
run long --disk "$work/whole.img" cat "/A long file name.txt"
expect_status long 0
expect_out long "long"

# Comparisons that fail say where: a changed byte, a shorter and a longer file.
cp "$work/big.bin" "$work/changed.bin"
printf '\x00' | dd of="$work/changed.bin" bs=1 seek=3000000 conv=notrunc status=none
if cmp -s "$work/changed.bin" "$work/big.bin"; then
  printf '\x01' | dd of="$work/changed.bin" bs=1 seek=3000000 conv=notrunc status=none
fi
head -c 1000 "$work/big.bin" >"$work/short.bin"
cp "$work/big.bin" "$work/long.bin"
printf 'x' >>"$work/long.bin"
run changed --disk "$work/whole.img" cmp /dir/sub/big.bin "$work/changed.bin"
expect_status changed 1
expect_out changed "/dir/sub/big.bin $work/changed.bin differ: byte 3000001"
run shorter --disk "$work/whole.img" cmp /dir/sub/big.bin "$work/short.bin"
expect_status shorter 1
expect_out shorter "vorn-fstest: EOF on $work/short.bin after byte 1000"
run longer --disk "$work/whole.img" cmp /dir/sub/big.bin "$work/long.bin"
expect_status longer 1
expect_out longer "vorn-fstest: EOF on /dir/sub/big.bin after byte $((5 * 1024 * 1024 + 321))"

# Errors the boot loader reports: status 1 and its message.
run missing --disk "$work/whole.img" cat /nothing.txt
expect_status missing 1
expect_err missing "not found"
run nodevice --disk "$work/whole.img" ls '(hd7)/'
expect_status nodevice 1
expect_err nodevice "hd7"
run notdir --disk "$work/whole.img" ls /text.txt
expect_status notdir 1
# A failed copy leaves an existing HOSTFILE as it was.
printf 'keep me\n' >"$work/keep.txt"
run keep --disk "$work/whole.img" cp /nothing.txt "$work/keep.txt"
expect_status keep 1
[ "$(cat "$work/keep.txt")" = "keep me" ] || fail "keep: HOSTFILE changed by a failed copy"
if ls "$work"/keep.txt.* >/dev/null 2>&1; then fail "keep: temporary file left behind"; fi

# A copy keeps what HOSTFILE is: the permissions of a file, the link of a
# symbolic link, and a pipe stays a pipe (regression: the pipe was replaced by
# a regular file).
printf 'old\n' >"$work/mode.txt"
chmod 640 "$work/mode.txt"
run mode --disk "$work/whole.img" cp /text.txt "$work/mode.txt"
expect_status mode 0
[ "$(stat -c %a "$work/mode.txt")" = 640 ] || fail "mode: permissions not kept"
cmp -s "$work/mode.txt" "$work/text.txt" || fail "mode: bytes differ"
printf 'old\n' >"$work/linked.txt"
ln -s linked.txt "$work/link"
run link --disk "$work/whole.img" cp /text.txt "$work/link"
expect_status link 0
[ -L "$work/link" ] || fail "link: the symbolic link was replaced"
cmp -s "$work/linked.txt" "$work/text.txt" || fail "link: the file it names was not written"
mkfifo "$work/fifo"
timeout 60 cat "$work/fifo" >"$work/from-fifo" &
reader=$!
run fifo --disk "$work/whole.img" cp /text.txt "$work/fifo"
expect_status fifo 0
wait "$reader" || fail "fifo: the reader did not get the end of the data"
[ -p "$work/fifo" ] || fail "fifo: the pipe was replaced"
cmp -s "$work/from-fifo" "$work/text.txt" || fail "fifo: bytes differ"

# Usage and host-side errors: status 2.
while IFS='|' read -r name args message; do
  # shellcheck disable=SC2086
  run "$name" $args
  expect_status "$name" 2
  expect_err "$name" "$message"
done <<EOF
nocommand|--disk $work/whole.img|no command given
unknown|--disk $work/whole.img frobnicate /x|unknown command \`frobnicate'
nodisk|cat /x|no disk given
catargs|--disk $work/whole.img cat|cat takes one PATH
cpargs|--disk $work/whole.img cp /x|cp takes PATH and HOSTFILE
badimage|--disk $work/missing.img ls|missing.img: No such file or directory
nohost|--disk $work/whole.img cmp /text.txt $work/absent.bin|absent.bin: No such file or directory
unwritable|--disk $work/whole.img cp /text.txt $work/no/such/dir/file|No such file or directory
nomodules|-d $work --disk $work/whole.img ls|modules.lst
badoption|--frob --disk $work/whole.img ls|unknown option \`--frob'
EOF

run help --help
expect_status help 0
grep -qF "Usage: vorn-fstest [OPTION]... COMMAND [ARG]..." "$work/help.out" || fail "help: no usage line"

finish vorn-fstest
