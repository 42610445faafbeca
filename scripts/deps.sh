#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what building and testing vorn needs on Debian 12 (as root, or with sudo).
set -eu
PACKAGES="build-essential cmake ninja-build binutils python3 libgtest-dev libbenchmark-dev
  qemu-system-x86 ovmf mtools dosfstools gdisk fdisk util-linux
  e2fsprogs xfsprogs btrfs-progs xorriso hfsutils clang libclang-rt-14-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
