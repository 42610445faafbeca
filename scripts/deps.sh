#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what building and testing vorn needs on Debian 12 (as root, or with sudo).
set -eu
PACKAGES="build-essential cmake ninja-build binutils python3 libgtest-dev libbenchmark-dev
  qemu-system-x86 ovmf mtools dosfstools gdisk fdisk util-linux
  e2fsprogs xfsprogs btrfs-progs xorriso hfsutils clang libclang-rt-14-dev
  dpkg-dev tmux gettext unicode-data gzip lzop zstd busybox-static cpio
  libgcrypt20-dev libzstd-dev liblzo2-dev zlib1g-dev gnupg sbsigntool"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# The firmware build compiles some dependencies from Debian's source packages
# (deps/fetch.sh), which needs a deb-src entry.
srclist=/etc/apt/sources.list.d/vorn-src.sources
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $SUDO tee "$srclist" >/dev/null
  missing="$missing apt-update"
fi
[ -z "$missing" ] && exit 0
missing=$(echo "$missing" | sed 's/ apt-update//')
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
