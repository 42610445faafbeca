#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a GPT disk image whose first partition is a FAT EFI system partition
# holding a boot image as \EFI\BOOT\BOOTX64.EFI and the module folder
# \EFI\korvel\x86_64-efi and the demo configuration \EFI\korvel\vorn.cfg
# (scripts/demo-vorn.cfg; a HOSTFILE=/EFI/korvel/vorn.cfg replaces it),
# without mounting anything.
#   mkdisk.sh OUT.img BUILD_DIR [HOSTFILE=ESP/PATH]...
set -eu
scripts=$(cd "$(dirname "$0")" && pwd)
out=$1
build=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
esp=$tmp/esp.img
size_mib=64
esp_sectors=$(( (size_mib - 2) * 2048 ))
rm -f "$out"
truncate -s ${size_mib}M "$out"
sgdisk -n 1:2048:+$((esp_sectors))s -t 1:ef00 -c 1:"EFI system partition" "$out" >/dev/null
mkfs.vfat -n VORNESP -C "$esp" $((esp_sectors / 2)) >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/EFI/korvel ::/EFI/korvel/x86_64-efi
mcopy -i "$esp" "$build/vorn.efi" ::/EFI/BOOT/BOOTX64.EFI
for f in "$build"/x86_64-efi/*.mod "$build"/x86_64-efi/*.lst; do
  [ -e "$f" ] && mcopy -i "$esp" "$f" ::/EFI/korvel/x86_64-efi/
done
mcopy -i "$esp" "$scripts/demo-vorn.cfg" ::/EFI/korvel/vorn.cfg
for spec in "$@"; do
  src=${spec%%=*}
  dst=${spec#*=}
  dir=$(dirname "$dst")
  [ "$dir" = "/" ] || [ "$dir" = "." ] || mmd -D s -i "$esp" "::$dir" 2>/dev/null || true
  mcopy -o -i "$esp" "$src" "::$dst"
done
dd if="$esp" of="$out" bs=512 seek=2048 conv=notrunc status=none
