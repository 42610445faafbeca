#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the volume-fixture guest (tests/volumes/guest.sh) for
# scripts/bench-volumes.sh: ext4 holding the content tree (/content: one big
# file) on a plain GPT partition, on md RAID5, on a striped LVM volume and on
# LUKS1 and LUKS2 (aes-xts-plain64), plus two small LUKS volumes for the unlock
# figures only. Images are made one at a time in the guest's tmpfs (loop
# devices over the 9p share fail direct I/O) and copied sparse to /out.
# Filesystem UUIDs are fixed; /out/uuids holds NAME UUID for each LUKS volume.
#
#   plain.img          GPT disk, partition 1 ext4
#   raid5-{0,1,2}.img  md RAID5 (metadata 1.2, 512 KiB chunks), ext4
#   stripe-{0,1}.img   LVM volume group benchvg, LV data striped over both (64 KiB)
#   luks1.img          LUKS1 aes-xts-plain64 (512-bit key), PBKDF2-SHA256, ext4
#   luks2.img          LUKS2 aes-xts-plain64 (512-bit key), Argon2id, ext4
#   luks2-pbkdf2.img   LUKS2 aes-xts-plain64, PBKDF2-SHA256, no filesystem
#
# The key-derivation costs are fixed (the guest's emulated CPU would make a
# benchmarked cost meaningless): PBKDF2 with 1,000,000 iterations, Argon2id
# with 4 passes over 128 MiB in 4 lanes (cryptsetup's default lane count).
set -euo pipefail
cd /tmp
pw=vorn-pass
pbkdf2_iter=1000000
argon_mem=131072
: >/out/uuids
mib=$(( ($(du -sm /content | cut -f1) * 9 / 8) + 32 ))  # filesystem size

out() {  # FILE...: to /out, sparse, and out of the tmpfs
  local f
  for f in "$@"; do cp --sparse=always "$f" /out/; rm -f "$f"; done
}
fill() {  # DEVICE TAG
  # 4 KiB blocks, as on a disk of real size (mke2fs takes 1 KiB below 512 MiB).
  mkfs.ext4 -q -F -b 4096 -U "be5c0000-0000-4000-8000-0000000000$2" -L bench -d /content "$1"
}

# A plain partition.
truncate -s $((mib + 2))M plain.img
# (sgdisk -q writes no table: its output is thrown away instead)
sgdisk -n "1:2048:$((mib * 2048 + 2047))" -t 1:8300 plain.img >/dev/null
loop=$(losetup -f --show -o $((2048 * 512)) --sizelimit $((mib * 1048576)) plain.img)
fill "$loop" 01
losetup -d "$loop"
out plain.img

# md RAID5 over three members (the data spread over two of them per row).
member=$((mib / 2 + 4))
devs=()
for i in 0 1 2; do
  truncate -s "${member}M" "raid5-$i.img"
  devs+=("$(losetup -f --show "raid5-$i.img")")
done
mdadm --create /dev/md/bench5 --run --quiet --assume-clean --level=5 --metadata=1.2 \
  --chunk=512 --raid-devices=3 --name=bench:bench5 --homehost=bench "${devs[@]}"
fill /dev/md/bench5 02
mdadm --stop /dev/md/bench5 >/dev/null 2>&1
losetup -d "${devs[@]}"
out raid5-0.img raid5-1.img raid5-2.img

# A logical volume striped over two physical volumes.
devs=()
for i in 0 1; do
  truncate -s "$((mib / 2 + 8))M" "stripe-$i.img"
  devs+=("$(losetup -f --show "stripe-$i.img")")
done
lvm pvcreate -q "${devs[@]}"
lvm vgcreate -q benchvg "${devs[@]}"
lvm lvcreate -q -y -i 2 -I 64 -l 100%FREE -n data benchvg
fill /dev/benchvg/data 03
lvm vgchange -q -a n benchvg
losetup -d "${devs[@]}"
out stripe-0.img stripe-1.img

luks() {  # NAME SIZE_MIB FILL OPTIONS...: FILL is a UUID tag, or "" for none
  local name=$1 size=$2 tag=$3
  shift 3
  truncate -s "${size}M" "$name.img"
  printf %s "$pw" | cryptsetup luksFormat -q --cipher aes-xts-plain64 --key-size 512 \
    --key-file - "$@" "$name.img"
  echo "$name $(cryptsetup luksUUID "$name.img")" >>/out/uuids
  if [ -n "$tag" ]; then
    printf %s "$pw" | cryptsetup open --key-file - "$name.img" "$name"
    fill "/dev/mapper/$name" "$tag"
    cryptsetup close "$name"
  fi
  out "$name.img"
}
luks luks1 $((mib + 4)) 04 --type luks1 --hash sha256 --pbkdf-force-iterations "$pbkdf2_iter"
luks luks2 $((mib + 20)) 05 --type luks2 --pbkdf argon2id --pbkdf-memory "$argon_mem" \
  --pbkdf-parallel 4 --pbkdf-force-iterations 4
luks luks2-pbkdf2 24 "" --type luks2 --pbkdf pbkdf2 --hash sha256 \
  --pbkdf-force-iterations "$pbkdf2_iter"
