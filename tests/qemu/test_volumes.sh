#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: OVMF under QEMU (TCG) boots vorn from the EFI system
# partition; the menu entry unlocks the second partition, a LUKS1 volume
# (aes-xts-plain64, made by cryptsetup, its ext4 payload holding /boot with
# Debian's kernel and a busybox initramfs, encrypted by Python's cryptography),
# with `cryptomount -u`, finds /boot with `search --fs-uuid` and boots the
# kernel. The passphrase is typed at the prompt on the serial console, a wrong
# one first. (LVM on LUKS, Debian's own layout, needs the lvm module.)
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-volumes
export MTOOLS_SKIP_CHECK=1

for tool in cryptsetup mkfs.ext4 python3 qemu-system-x86_64; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 0
  fi
done

vmlinuz=$(debian_kernel "$build/linux-cache")
mkdir -p "$work/root/boot"
cp "$vmlinuz" "$work/root/boot/vmlinuz"
make_initramfs "$work/root/boot/initrd.img"
fsuuid=6a1f3c2e-8b4d-4e5f-9a6b-7c8d9e0f1a2b
mkfs.ext4 -q -F -L encboot -U "$fsuuid" -d "$work/root" "$work/fs.img" 48M

key=9f8e7d6c5b4a39281706f5e4d3c2b1a00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0fedcba987654321001234567890abcdef
printf %s "$key" | xxd -r -p >"$work/key"
truncate -s 52M "$work/luks.img"
printf %s 'right horse' | cryptsetup luksFormat -q --type luks1 --pbkdf-force-iterations 1000 \
  --cipher aes-xts-plain64 --key-size 512 --master-key-file "$work/key" --key-file - \
  "$work/luks.img"
off=$(cryptsetup luksDump "$work/luks.img" | awk '/Payload offset/ { print $3 }')
python3 "$src/tests/crypt/payload.py" "$work/luks.img" "$off" aes-xts-plain64 "$key" 0 0 512 \
  "$work/fs.img"
uuid=$(cryptsetup luksUUID "$work/luks.img" | tr -d -)

cat >"$work/vorn.cfg" <<EOF
set timeout=0
menuentry 'Debian on an encrypted volume' {
  cryptomount -u $uuid
  search --fs-uuid --set=root $fsuuid
  linux /boot/vmlinuz root=/dev/ram0 console=ttyS0 quiet
  initrd /boot/initrd.img
}
EOF
module_dir "$work/mods" "$build"
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$work/mods" $mods
make_boot_disk "$work/disk.img" 40 "$work/vorn.efi" "$work/mods" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
# The encrypted partition after the ESP.
truncate -s 96M "$work/disk.img"
sgdisk -e "$work/disk.img" >/dev/null
start=$((40 * 2048))
end=$((start + $(stat -c %s "$work/luks.img") / 512 - 1))
sgdisk -n "2:$start:$end" -t 2:8309 "$work/disk.img" >/dev/null
dd if="$work/luks.img" of="$work/disk.img" bs=512 seek="$start" conv=notrunc,sparse status=none

if ! timeout 900 python3 "$src/tests/qemu/volumes.py" "$work" "$work/disk.img" \
  "Enter passphrase for hd0,gpt2 \\($uuid\\): " 'wrong horse' 'right horse'; then
  fail "the encrypted boot on OVMF"
  echo "--- serial log (tail) ---" >&2
  tail -c 3000 "$work/boot.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' >&2 || true
fi
finish "encrypted volume boot (QEMU)"
