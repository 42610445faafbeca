#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Btrfs test images from the shared content tree:
#   mkimages.sh OUT [mktree.py options...]
# OUT/tree (and OUT/tree.manifest.json): the content tree;
# OUT/single.img: mkfs.btrfs --rootdir of the tree (label "vornbtrfs", DUP metadata);
# OUT/features.img: made on a loop device: subvolumes (one the default, one
#   nested, one below a directory), preallocated and sparse files, compressed
#   files (zlib, LZO, zstd) and symbolic link chains of 31 and 32 links;
# OUT/compress-C.img for C zlib, lzo, zstd: the tree and /seq.txt written with
#   that compression;
# OUT/PROFILE-N.img for PROFILE raid0 (2 devices), raid1 (2), raid10 (4),
#   raid5 (3), raid6 (4): data and metadata in that profile, holding the tree.
# Loop devices and mounts are released on every exit. Prints nothing on success.
set -euo pipefail
out=${1:?usage: mkimages.sh OUT [mktree options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
mnt=$out/mnt
loops=()
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt" || true; fi
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  loops=()
}
trap cleanup EXIT
mkdir -p "$mnt"

python3 "$here/../fs/mktree.py" "$out/tree" "$@"

# mkfs.btrfs notes its changed defaults on every run.
mkfs() { mkfs.btrfs -q -f "$@" >/dev/null 2>&1; }

truncate -s 256M "$out/single.img"
mkfs -L vornbtrfs -U 0b7e4c2a-51d3-4f0e-9a62-7d1c3e5f8a90 --rootdir "$out/tree" "$out/single.img"

attach() {  # attach IMAGE...: sets $devs to their loop devices
  devs=()
  for img in "$@"; do
    local l
    l=$(losetup -f --show "$img")
    loops+=("$l")
    devs+=("$l")
  done
}
mount_set() {  # mount_set OPTIONS DEV...: mounts the volume of DEV... on $mnt
  local opts=$1
  shift
  local extra=""
  for d in "$@"; do extra="$extra,device=$d"; done
  mount -t btrfs -o "$opts$extra" "$1" "$mnt"
}

# The features volume.
truncate -s 256M "$out/features.img"
mkfs -L features "$out/features.img"
attach "$out/features.img"
mount_set rw "${devs[@]}"
printf 'top level\n' >"$mnt/top.txt"
btrfs -q subvolume create "$mnt/sv1" >/dev/null
btrfs -q subvolume create "$mnt/sv1/nested" >/dev/null
mkdir -p "$mnt/dir" "$mnt/sv1/boot" "$mnt/sv1/mnt"
btrfs -q subvolume create "$mnt/dir/sv2" >/dev/null
printf 'inside sv1\n' >"$mnt/sv1/inside.txt"
printf 'sv1 boot\n' >"$mnt/sv1/boot/kernel.txt"
printf 'nested deep\n' >"$mnt/sv1/nested/deep.txt"
printf 'in sv2\n' >"$mnt/dir/sv2/two.txt"
mkdir -p "$mnt/dir/sv2/boot"
printf 'sv2 boot\n' >"$mnt/dir/sv2/boot/kernel.txt"
# Space reserved but never written, alone and after written data.
fallocate -l 1M "$mnt/sv1/prealloc.bin"
head -c 4096 /dev/urandom >"$mnt/sv1/prealloc-tail.bin"
fallocate -o 4096 -l 65536 "$mnt/sv1/prealloc-tail.bin"
# Holes without hole items (the volume has no-holes): before, between and after data.
truncate -s 3M "$mnt/sv1/sparse.bin"
head -c 10000 /dev/urandom | dd of="$mnt/sv1/sparse.bin" bs=1 seek=1048576 conv=notrunc status=none
head -c 5000 /dev/urandom | dd of="$mnt/sv1/sparse.bin" bs=1 seek=2097152 conv=notrunc status=none
truncate -s 200000 "$mnt/sv1/all-hole.bin"
# Symbolic link chains ending at inside.txt.
for n in 31 32; do
  for i in $(seq 1 "$n"); do
    if [ "$i" -eq "$n" ]; then t=inside.txt; else t=c${n}_$((i + 1)); fi
    ln -s "$t" "$mnt/sv1/c${n}_$i"
  done
done
btrfs -q subvolume set-default "$mnt/sv1"
sync
# Compressed files, inline (small) and regular (large), one volume each way.
for c in zlib lzo zstd; do
  mount -o "remount,compress-force=$c" "$mnt"
  (yes "compressible text $c" || true) | head -c 1500 >"$mnt/sv1/small-$c.txt"
  (yes "compressible text $c" || true) | head -c 300000 >"$mnt/sv1/big-$c.txt"
  sync
done
umount "$mnt"
cleanup

# The tree written to volumes mounted with each compression (forced, so that
# every extent that shrinks is stored compressed), and /seq.txt (`seq 1
# 400000`: 2.6 MB of text, many compressed extents); filefrag must see
# encoded (compressed) extents where the data compresses.
for c in zlib lzo zstd; do
  truncate -s 256M "$out/compress-$c.img"
  mkfs -L "compress-$c" "$out/compress-$c.img"
  attach "$out/compress-$c.img"
  mount_set "compress-force=$c" "${devs[@]}"
  cp -a "$out/tree/." "$mnt/"
  seq 1 400000 >"$mnt/seq.txt"
  sync
  for f in seq.txt sizes/s4097; do
    filefrag -v "$mnt/$f" | grep -q encoded || { echo "mkimages: $c: $f is not compressed" >&2; exit 1; }
  done
  umount "$mnt"
  cleanup
done

# Multi-device volumes.
for spec in raid0:2 raid1:2 raid10:4 raid5:3 raid6:4; do
  profile=${spec%%:*}
  n=${spec##*:}
  imgs=()
  for i in $(seq 1 "$n"); do
    truncate -s 256M "$out/$profile-$i.img"
    imgs+=("$out/$profile-$i.img")
  done
  attach "${imgs[@]}"
  mkfs -L "$profile" -d "$profile" -m "$profile" "${devs[@]}"
  mount_set rw "${devs[@]}"
  cp -a "$out/tree/." "$mnt/"
  sync
  umount "$mnt"
  cleanup
done
