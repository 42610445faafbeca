#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: OVMF under QEMU (TCG) boots vorn from the EFI system
# partition; the menu entry unlocks the second partition with `cryptomount -u`,
# finds the filesystem holding Debian's kernel and a busybox initramfs with
# `search --fs-uuid` and boots the kernel. The passphrase is typed at the
# prompt on the serial console, a wrong one first.
#   1. The partition is a LUKS1 volume (aes-xts-plain64, made by cryptsetup)
#      whose ext4 payload holds /boot, encrypted by Python's cryptography.
#   2. Debian's encrypted layout: the partition is the LVM-on-LUKS volume that
#      dm-crypt and lvm2 made in the volume guest (tests/crypt/mkcrypt.sh,
#      shared with the hosted stack test); its swap volume gets a /boot
#      filesystem (tests/crypt/lv_write.py), found on lvm/vornvg-swap.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
# shellcheck source-path=SCRIPTDIR source=../volumes/guest.sh
. "$here/../volumes/guest.sh"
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

module_dir "$work/mods" "$build"
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$work/mods" $mods

# boot NAME LUKS_IMAGE UUID FS_UUID KERNEL_DIR PASSPHRASE: a disk of the ESP
# (whose vorn.cfg's entry unlocks UUID and boots from FS_UUID) and the LUKS
# volume as partition 2, booted with the passphrase typed.
boot() {
  local name=$1 luks=$2 uuid=$3 fsuuid=$4 kdir=$5 pass=$6 disk start end
  disk=$work/$name/disk.img
  mkdir -p "$work/$name"
  cat >"$work/$name/vorn.cfg" <<EOF
set timeout=0
menuentry 'Debian on an encrypted volume' {
  cryptomount -u $uuid
  search --fs-uuid --set=root $fsuuid
  linux $kdir/vmlinuz root=/dev/ram0 console=ttyS0 quiet
  initrd $kdir/initrd.img
}
EOF
  make_boot_disk "$disk" 40 "$work/vorn.efi" "$work/mods" "$work/$name/vorn.cfg=/EFI/korvel/vorn.cfg"
  start=$((40 * 2048))
  end=$((start + $(stat -c %s "$luks") / 512 - 1))
  truncate -s $(((end + 2048) * 512)) "$disk"
  sgdisk -e "$disk" >/dev/null
  sgdisk -n "2:$start:$end" -t 2:8309 "$disk" >/dev/null
  dd if="$luks" of="$disk" bs=512 seek="$start" conv=notrunc,sparse status=none
  if ! timeout 900 python3 "$src/tests/qemu/volumes.py" "$work/$name" "$disk" \
    "Enter passphrase for hd0,gpt2 \\($uuid\\): " 'wrong horse' "$pass"; then
    fail "$name: the encrypted boot on OVMF"
    echo "--- $name: serial log (tail) ---" >&2
    tail -c 3000 "$work/$name/boot.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' >&2 || true
  fi
}

boot luks "$work/luks.img" "$uuid" "$fsuuid" /boot 'right horse'

# 2. LVM on LUKS.
python3 "$src/tests/fs/mktree.py" "$work/tree" >/dev/null
if volume_fixtures "$src/tests/crypt/mkcrypt.sh" "$work/fx" "$work/tree"; then
  lvuuid=$(awk '$1 == "lvmcrypt" { gsub("-", "", $2); print $2 }' "$work/fx/uuids")
  # The LUKS partition of the fixture disk, and its volume key.
  dd if="$work/fx/lvm.img" of="$work/lvm-part.img" bs=512 skip=2048 count=$((78 * 2048)) \
    status=none
  printf %s vorn-pass >"$work/lvpass"
  cryptsetup luksDump -q --dump-volume-key --volume-key-file "$work/lvkey" \
    --key-file "$work/lvpass" "$work/lvm-part.img" >/dev/null
  mkdir -p "$work/lvboot"
  cp "$vmlinuz" "$work/lvboot/vmlinuz"
  cp "$work/root/boot/initrd.img" "$work/lvboot/initrd.img"
  lvfsuuid=2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901
  mkfs.ext4 -q -F -L lvboot -U "$lvfsuuid" -d "$work/lvboot" "$work/lvboot.img" 20M
  python3 "$src/tests/crypt/lv_write.py" "$work/lvm-part.img" 0 "$work/lvkey" swap \
    "$work/lvboot.img"
  boot lvm "$work/lvm-part.img" "$lvuuid" "$lvfsuuid" "" vorn-pass
else
  fail "the volume guest could not make the LVM-on-LUKS fixture"
fi
finish "encrypted volume boot (QEMU)"
