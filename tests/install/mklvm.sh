#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Run inside the volume-fixture guest (tests/volumes/guest.sh): a disk whose
# GPT partition is an LVM physical volume of the group "vornvg", with the
# ext4 logical volume "boot" holding the test's /boot (UUID below), made by
# the real tools. Written to /out/lvm.img.
set -euo pipefail
truncate -s 96M /out/lvm.img
sgdisk -n1:1M:0 -t1:8e00 /out/lvm.img >/dev/null
dev=$(losetup --show -f -P /out/lvm.img)
pvcreate -q "${dev}p1"
vgcreate -q vornvg "${dev}p1"
lvcreate -q -y -L 48M -n boot vornvg
mkfs.ext4 -q -F -U 7c3a1b2d-5e6f-4a7b-8c9d-0e1f2a3b4c5d /dev/vornvg/boot
vgchange -q -an vornvg
losetup -d "$dev"
