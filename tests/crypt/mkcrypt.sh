#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Encrypted volume fixtures, run inside the volume guest (tests/volumes/guest.sh)
# where dm-crypt, md and LVM write them: the content tree (/content) on each,
# passphrase "vorn-pass", UUIDs in /out/uuids (NAME UUID). The images are made
# in the guest's tmpfs (loop devices over the 9p share fail direct I/O) and
# copied sparse into /out at the end.
#   serpent   LUKS1 serpent-xts-plain64, ext4
#   twofish   LUKS1 twofish-xts-plain64 (SHA-512), ext4
#   essiv     LUKS1 aes-cbc-essiv:sha256, XFS
#   luks2     LUKS2 aes-xts-plain64, 4096-byte sectors, Argon2id, Btrfs
#   lvm       GPT disk: partition 1 LUKS1 holding the volume group vornvg with
#             the logical volumes root (ext4) and swap (Debian's encrypted layout)
#   raid-a/b  md RAID1 (metadata 1.2) of two members holding LUKS2 (PBKDF2), ext4
set -euo pipefail
pw=vorn-pass
img=/tmp/img
mkdir -p "$img"
: >/out/uuids

fill() {  # DEVICE FS: a filesystem of the content tree
  case $2 in
    ext4) mkfs.ext4 -q -F -L "crypt-$2" -d /content "$1" ;;
    xfs | btrfs)
      if [ "$2" = xfs ]; then mkfs.xfs -q -f -L crypt-xfs "$1"; else mkfs.btrfs -q -f -L crypt-btrfs "$1"; fi
      mkdir -p /tmp/mnt
      mount -t "$2" "$1" /tmp/mnt
      cp -a /content/. /tmp/mnt/
      umount /tmp/mnt
      ;;
  esac
}

luks() {  # NAME DEVICE OPTIONS...: formats DEVICE, opens it as /dev/mapper/NAME
  local name=$1 dev=$2
  shift 2
  printf %s "$pw" | cryptsetup luksFormat -q "$@" --key-file - "$dev"
  printf %s "$pw" | cryptsetup open --key-file - "$dev" "$name"
  echo "$name $(cryptsetup luksUUID "$dev")" >>/out/uuids
}

whole() {  # NAME SIZE FS OPTIONS...
  local name=$1 size=$2 fs=$3
  shift 3
  truncate -s "$size" "$img/$name.img"
  luks "$name" "$img/$name.img" "$@"
  fill "/dev/mapper/$name" "$fs"
  cryptsetup close "$name"
}

fast="--pbkdf-force-iterations 1000"
whole serpent 40M ext4 --type luks1 $fast --cipher serpent-xts-plain64 --key-size 512
whole twofish 40M ext4 --type luks1 $fast --cipher twofish-xts-plain64 --key-size 256 --hash sha512
whole essiv 400M xfs --type luks1 $fast --cipher aes-cbc-essiv:sha256 --key-size 256
whole luks2 200M btrfs --type luks2 --pbkdf argon2id --pbkdf-memory 32768 \
  --pbkdf-force-iterations 4 --pbkdf-parallel 1 --sector-size 4096 --cipher aes-xts-plain64

# Debian's encrypted layout: LVM on LUKS on a partition.
truncate -s 80M "$img/lvm.img"
end=$((80 * 2048 - 2048 - 1))
sgdisk -n "1:2048:$end" -t 1:8309 "$img/lvm.img" >/dev/null
# The partition through a loop device of its own (the guest has no udev to
# make partition nodes).
loop=$(losetup -f --show -o $((2048 * 512)) --sizelimit $(((end - 2048 + 1) * 512)) "$img/lvm.img")
luks lvmcrypt "$loop" --type luks1 $fast
lvm pvcreate -q /dev/mapper/lvmcrypt
lvm vgcreate -q vornvg /dev/mapper/lvmcrypt
lvm lvcreate -q -y -L 48M -n root vornvg
lvm lvcreate -q -y -l 100%FREE -n swap vornvg
fill /dev/vornvg/root ext4
lvm vgchange -q -a n vornvg
cryptsetup close lvmcrypt
losetup -d "$loop"

# LUKS on an md mirror.
truncate -s 48M "$img/raid-a.img" "$img/raid-b.img"
la=$(losetup -f --show "$img/raid-a.img")
lb=$(losetup -f --show "$img/raid-b.img")
mdadm --create /dev/md0 --run --quiet --level=1 --raid-devices=2 --metadata=1.2 "$la" "$lb"
luks raidcrypt /dev/md0 --type luks2 --pbkdf pbkdf2 $fast
fill /dev/mapper/raidcrypt ext4
cryptsetup close raidcrypt
mdadm --stop /dev/md0
losetup -d "$la" "$lb"

for f in "$img"/*.img; do
  cp --sparse=always "$f" /out/
done
