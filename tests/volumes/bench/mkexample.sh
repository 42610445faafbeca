#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the volume-fixture guest (tests/volumes/guest.sh) for
# tests/volumes/bench/check-example.sh: the disk of the worked example in
# docs/volumes.md, Debian's encrypted layout with /boot inside it. A GPT disk
# whose partition 1 is LUKS2 (aes-xts-plain64, Argon2id) holding the volume
# group vornex with the logical volumes root (ext4 of /content, which holds
# /boot) and swap. The LUKS UUID is fixed by cryptsetup --uuid, the root
# filesystem's by mkfs.ext4 -U, so the example's lines can name them.
set -euo pipefail
cd /tmp
pw=vorn-pass
truncate -s 96M example.img
end=$((96 * 2048 - 2048 - 1))
# (sgdisk -q writes no table: its output is thrown away instead)
sgdisk -n "1:2048:$end" -t 1:8309 example.img >/dev/null
loop=$(losetup -f --show -o $((2048 * 512)) --sizelimit $(((end - 2048 + 1) * 512)) example.img)
printf %s "$pw" | cryptsetup luksFormat -q --type luks2 --pbkdf argon2id --pbkdf-memory 32768 \
  --pbkdf-force-iterations 4 --pbkdf-parallel 1 --uuid 7d0c3c33-1b8a-4c36-9d2e-5a4f0b6e2c11 \
  --key-file - "$loop"
printf %s "$pw" | cryptsetup open --key-file - "$loop" vornex_crypt
lvm pvcreate -q /dev/mapper/vornex_crypt
lvm vgcreate -q vornex /dev/mapper/vornex_crypt
lvm lvcreate -q -y -L 64M -n root vornex
lvm lvcreate -q -y -l 100%FREE -n swap vornex
mkfs.ext4 -q -F -U 2f1e4d6a-8b3c-4e5f-9a7b-1c2d3e4f5a6b -L root -d /content /dev/vornex/root
lvm vgchange -q -a n vornex
cryptsetup close vornex_crypt
losetup -d "$loop"
cp --sparse=always example.img /out/
