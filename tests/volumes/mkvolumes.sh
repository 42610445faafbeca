#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the volume-fixture guest (guest.sh): md arrays and LVM volume
# groups made by mdadm and lvm2 on loop devices over sparse files in /tmp,
# filled from the content tree at /content, copied sparse to /out. Every
# filesystem gets a fixed UUID (listed in /out/uuids: NAME UUID) so that the
# tests can find it with search --fs-uuid. Arrays are made --assume-clean on
# zeroed members (their parity is then already right) so that no resync runs
# under the emulator. /out/md-uuids holds each array's UUID (NAME HEX) and
# /out/lvm-ids each logical volume's group and volume UUIDs (NAME VG/LV).
set -euo pipefail
cd /tmp
n=0       # filesystems made so far
minor=90  # md minor numbers of the 0.90 arrays (their names come from them)
uuids=/out/uuids
: >"$uuids"
: >/out/md-uuids


# mkfs_on NAME DEV FS: the filesystem FS on DEV, filled from /content.
mkfs_on() {
  local name=$1 dev=$2 fs=$3 u
  n=$((n + 1))
  u=$(printf '5eed%04x-0000-4000-8000-%012x' "$n" "$n")
  case "$fs" in
    ext4) mkfs.ext4 -q -F -U "$u" -d /content "$dev" ;;
    xfs)
      mkfs.xfs -q -f -m uuid="$u" "$dev"
      mkdir -p /mnt && mount "$dev" /mnt && cp -a /content/. /mnt/ && umount /mnt
      ;;
    btrfs) mkfs.btrfs -q -f -U "$u" --rootdir /content "$dev" >/dev/null ;;
  esac
  echo "$name $u" >>"$uuids"
}

# loops FILE...: a loop device for each file, on one line.
loops() {
  local f
  for f in "$@"; do losetup -f --show "$f"; done | tr '\n' ' '
}

# md NAME LEVEL METADATA MEMBERS MIB FS [MDADM OPTION]...: an array of MEMBERS
# files NAME-0.img ... of MIB MiB each. 0.90 arrays are /dev/md90, md91 ...,
# named md/md90 ... by the boot loader.
md() {
  local name=$1 level=$2 meta=$3 count=$4 mib=$5 fs=$6 i files=() devs dev
  shift 6
  dev=/dev/md/$name
  if [ "$meta" = 0.90 ]; then
    dev=/dev/md$minor
    minor=$((minor + 1))
  fi
  for ((i = 0; i < count; i++)); do
    truncate -s "${mib}M" "$name-$i.img"
    files+=("$name-$i.img")
  done
  devs=$(loops "${files[@]}")
  # shellcheck disable=SC2086  # a list of devices
  mdadm --create "$dev" --run --quiet --assume-clean --level="$level" \
    --metadata="$meta" --raid-devices="$count" --name="vornhost:$name" --homehost=vornhost "$@" $devs
  mkfs_on "$name" "$dev" "$fs"
  echo "$name $(mdadm --detail --export "$dev" | sed -n 's/^MD_UUID=//p' | tr -d :)" >>/out/md-uuids
  mdadm --stop "$dev" >/dev/null 2>&1
  for d in $devs; do losetup -d "$d"; done
  for f in "${files[@]}"; do cp --sparse=always "$f" /out/; rm -f "$f"; done
}

md r0-12 0 1.2 2 16 ext4 --chunk=64
md r1-12 1 1.2 2 16 ext4
md r4-12 4 1.2 3 12 ext4 --chunk=32
md r5-12 5 1.2 3 12 ext4 --chunk=32
md r5la-12 5 1.2 4 10 ext4 --chunk=16 --layout=left-asymmetric
md r5ra-12 5 1.2 3 12 ext4 --chunk=64 --layout=right-asymmetric
md r6-12 6 1.2 5 10 ext4 --chunk=32
md r10n-12 10 1.2 4 12 ext4 --chunk=32 --layout=n2
md r10f-12 10 1.2 4 12 ext4 --chunk=32 --layout=f2
md r10o-12 10 1.2 4 12 ext4 --chunk=32 --layout=o2
md r1-09 1 0.90 2 16 ext4
md r5-09 5 0.90 3 12 ext4 --chunk=64
md r1-10 1 1.0 2 16 ext4
md r5-10 5 1.0 3 12 ext4 --chunk=64
md r1-11 1 1.1 2 16 ext4
md r5-11 5 1.1 3 12 ext4 --chunk=64
md r1xfs-12 1 1.2 2 320 xfs
md r0btrfs-12 0 1.2 2 72 btrfs --chunk=64

# RAID1 of two GPT partitions (the members do not start at sector 0).
for i in 0 1; do
  truncate -s 20M "gpt-$i.img"
  sgdisk -n 1:2048:+16M -t 1:fd00 "gpt-$i.img" >/dev/null
done
# The partitions as loop devices of their own (offset and size from the table).
g0=$(losetup -f --show -o $((2048 * 512)) --sizelimit $((16 << 20)) gpt-0.img)
g1=$(losetup -f --show -o $((2048 * 512)) --sizelimit $((16 << 20)) gpt-1.img)
mdadm --create /dev/md/gpt --run --quiet --assume-clean --level=1 --metadata=1.2 \
  --raid-devices=2 --name=vornhost:gpt --homehost=vornhost "$g0" "$g1"
mkfs_on gpt /dev/md/gpt ext4
mdadm --stop /dev/md/gpt >/dev/null 2>&1
losetup -d "$g0" "$g1"
cp --sparse=always gpt-0.img gpt-1.img /out/
rm -f gpt-0.img gpt-1.img


# LVM: the group "vg-data" over a whole disk and a GPT partition. root-fs is
# linear with one segment on each member; stripe is striped over both; mirror
# is an old-style mirror, r1 a RAID1 (dm-raid) volume; a thin volume and a
# snapshot, which are not read, stand beside them.
truncate -s 48M lvm-0.img lvm-1.img
sgdisk -n 1:2048:+44M -t 1:8e00 lvm-1.img >/dev/null
p0=$(losetup -f --show lvm-0.img)
p1=$(losetup -f --show -o $((2048 * 512)) --sizelimit $((44 << 20)) lvm-1.img)
pvcreate -q -y "$p0" "$p1"
vgcreate -q -s 1M vg-data "$p0" "$p1"
lvcreate -q -y -Wn -Zn -L 5M -n root-fs vg-data "$p0"
lvcreate -q -y -Wn -Zn -L 8M -i 2 -I 64k -n stripe vg-data
lvcreate -q -y -Wn -Zn --type mirror -m 1 --mirrorlog core --nosync -L 8M -n mirror vg-data
lvcreate -q -y -Wn -Zn --type raid1 -m 1 --nosync -L 8M -n r1 vg-data
lvextend -q -L 10M vg-data/root-fs "$p1"
for lv in root-fs stripe mirror r1; do
  mkfs_on "lvm-$lv" "/dev/vg-data/$lv" ext4
done
lvcreate -q -y -Zn --type thin-pool -L 4M -n pool vg-data
lvcreate -q -y -Wn -V 8M -T vg-data/pool -n thin
lvcreate -q -y -s -L 2M -n snap vg-data/stripe
lvs --noheadings -o lv_name,vg_uuid,lv_uuid vg-data | awk '{ print $1, $2 "/" $3 }' >/out/lvm-ids
vgchange -q -an vg-data
losetup -d "$p0" "$p1"
cp --sparse=always lvm-0.img lvm-1.img /out/
rm -f lvm-0.img lvm-1.img

# LVM on md RAID1, as servers are set up: the group "vg-md" on an array with
# a 1.2 superblock, "vg-md10" on one with a 1.0 superblock (at the end: the
# members' first sectors hold the LVM label, which must not be taken for a
# physical volume of its own).
for meta in 1.2 1.0; do
  a=lvmmd${meta/1.2/}
  a=${a/1.0/10}
  vg=vg-md${meta/1.2/}
  vg=${vg/1.0/10}
  truncate -s 24M "$a-0.img" "$a-1.img"
  read -r m0 m1 <<<"$(loops "$a-0.img" "$a-1.img")"
  mdadm --create "/dev/md/$a" --run --quiet --assume-clean --level=1 --metadata="$meta" \
    --raid-devices=2 --name="vornhost:$a" --homehost=vornhost "$m0" "$m1"
  pvcreate -q -y "/dev/md/$a"
  vgcreate -q -s 1M "$vg" "/dev/md/$a"
  lvcreate -q -y -Wn -Zn -L 12M -n boot "$vg"
  mkfs_on "$a-boot" "/dev/$vg/boot" ext4
  vgchange -q -an "$vg"
  mdadm --stop "/dev/md/$a" >/dev/null 2>&1
  losetup -d "$m0" "$m1"
  cp --sparse=always "$a-0.img" "$a-1.img" /out/
  rm -f "$a-0.img" "$a-1.img"
done

# LVM RAID5 (raid5_ls) and RAID6 (raid6_zr) volumes over five members.
files=()
for i in 0 1 2 3 4; do
  truncate -s 16M "lvmr-$i.img"
  files+=("lvmr-$i.img")
done
# shellcheck disable=SC2046  # a list of devices
set -- $(loops "${files[@]}")
pvcreate -q -y "$@"
vgcreate -q -s 1M vg-raid "$@"
lvcreate -q -y -Wn -Zn --type raid5 -i 2 -I 64k --nosync -L 8M -n r5 vg-raid
# RAID6 cannot be made without its initial sync; it is short on 3 MiB legs.
lvcreate -q -y -Wn -Zn --type raid6 -i 3 -I 64k -L 9M -n r6 vg-raid
for ((i = 0; i < 300; i++)); do
  [ "$(lvs --noheadings -o sync_percent vg-raid/r6 | tr -d ' ')" = 100.00 ] && break
  sleep 1
done
for lv in r5 r6; do
  mkfs_on "lvmr-$lv" "/dev/vg-raid/$lv" ext4
done
vgchange -q -an vg-raid
losetup -d "$@"
cp --sparse=always "${files[@]}" /out/
rm -f "${files[@]}"
