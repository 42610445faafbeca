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
sh "$top/scripts/mkdisk.sh" "$work/disk.img" "$build" "$work/hello.txt=/hello.txt"
cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"
exec qemu-system-x86_64 -machine q35 -m 1024 -nographic -no-reboot -serial mon:stdio -net none \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive format=raw,file="$work/disk.img"
