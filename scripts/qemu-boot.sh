#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Boots build/vorn.efi from a fresh ESP disk image on OVMF (q35, TCG) with the
# serial console on this terminal. Leave QEMU with Ctrl-a x.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
work=$build/demo
mkdir -p "$work"
printf 'Hello from the EFI system partition.\n' > "$work/hello.txt"
# Debian's kernel and a busybox initramfs as /vmlinuz and /initrd.img, for the
# menu's Linux entry (the kernel is fetched once into the build folder).
linux_files=$(bash -c '. "$1/tests/linux/kernel.sh" && k=$(debian_kernel "$2/linux-cache") &&
  make_initramfs --demo "$3/initrd.img" && echo "$k=/vmlinuz $3/initrd.img=/initrd.img"' \
  sh "$top" "$build" "$work") || {
  echo "qemu-boot: no Debian kernel could be fetched; the disk has no Linux" >&2
  linux_files=
}
# shellcheck disable=SC2086  # the two file specifications, or none
sh "$top/scripts/mkdisk.sh" "$work/disk.img" "$build" "$work/hello.txt=/hello.txt" $linux_files
cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"
exec qemu-system-x86_64 -machine q35 -m 1024 -nographic -no-reboot -serial mon:stdio -net none \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive format=raw,file="$work/disk.img"
