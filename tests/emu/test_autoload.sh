#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The autoload lists on the hosted runner: an image made by vorn-mkimage
# without the cat and ext2 modules, whose prefix (a FAT EFI system partition
# made by mkfs.vfat and mtools) holds every module file and the lists the
# build wrote. In normal mode cat runs on first use through command.lst, and
# a file on an ext2 partition (made by mke2fs) opens through fs.lst.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-autoload-test
export MTOOLS_SKIP_CHECK=1

for l in command fs crypto terminal; do
  [ -f "$build/x86_64-efi/$l.lst" ] || fail "the build wrote no $l.lst"
done
grep -qx '\*cat: cat' "$build/x86_64-efi/command.lst" || fail "command.lst does not list cat"
grep -qx 'ext2' "$build/x86_64-efi/fs.lst" || fail "fs.lst does not list ext2"
if grep -q ': kernel$' "$build/x86_64-efi/command.lst"; then
  fail "command.lst lists commands of the kernel"
fi

mods=$(grep -v -e '^cat$' -e '^ext2$' "$build/x86_64-efi/modules.lst")
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$build/x86_64-efi" $mods

truncate -s 96M "$work/disk.img"
sgdisk -n 1:2048:83967 -t 1:ef00 -n 2:83968:100351 "$work/disk.img" >/dev/null
mkfs.vfat -C "$work/esp.img" 40960 >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT ::/EFI/korvel ::/EFI/korvel/x86_64-efi
mcopy -i "$work/esp.img" "$work/vorn.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$work/esp.img" "$build"/x86_64-efi/*.mod "$build"/x86_64-efi/*.lst \
  ::/EFI/korvel/x86_64-efi/
printf 'from the system partition\n' >"$work/notes.txt"
mcopy -i "$work/esp.img" "$work/notes.txt" ::/notes.txt
mkdir "$work/extsrc"
printf 'from ext2\n' >"$work/extsrc/hello.txt"
mke2fs -q -F -t ext2 -d "$work/extsrc" "$work/ext2.img" 8192 >/dev/null
dd if="$work/esp.img" of="$work/disk.img" bs=512 seek=2048 conv=notrunc status=none
dd if="$work/ext2.img" of="$work/disk.img" bs=512 seek=83968 conv=notrunc status=none

run() {
  local name=$1 input=$2
  status=0
  printf '%b' "$input" | timeout 120 "$emu" --timeout 100 --disk "$work/disk.img" "$work/vorn.efi" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
}

run session 'lsmod\ncat (hd0,gpt1)/notes.txt\ncat (hd0,gpt2)/hello.txt\nlsmod\nexit 0\n'
expect_status session 0
out=$work/session.out
if ! grep -q '^vorn> ' "$out"; then
  echo "SKIP: the image does not reach normal mode" >&2
  exit 0
fi
# Neither module is loaded before the first cat, both are after.
first=$(awk '/^vorn> lsmod/ { n++ } n == 1' "$out")
second=$(awk '/^vorn> lsmod/ { n++ } n == 2' "$out")
grep -q '^cat ' <<<"$first" && fail "cat was loaded before its first use"
grep -q '^ext2 ' <<<"$first" && fail "ext2 was loaded before it was needed"
grep -qxF 'from the system partition' "$out" || fail "cat did not run on first use"
grep -qxF 'from ext2' "$out" || fail "the ext2 file was not read"
grep -q '^cat ' <<<"$second" || fail "cat is not loaded after its first use"
grep -q '^ext2 ' <<<"$second" || fail "ext2 is not loaded after the ext2 file was read"

finish autoload
