#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what building and testing vorn needs on Debian 12 (as root, or with sudo).
set -eu
PACKAGES="build-essential cmake ninja-build binutils python3 libgtest-dev libbenchmark-dev
  qemu-system-x86 ovmf mtools dosfstools gdisk fdisk util-linux
  e2fsprogs xfsprogs btrfs-progs xorriso hfsutils clang libclang-rt-14-dev
  dpkg-dev tmux gettext unicode-data gzip lzop zstd busybox-static cpio
  libgcrypt20-dev libzstd-dev liblzo2-dev zlib1g-dev gnupg sbsigntool"
# iasl, which compiles the ACPI tables of the acpi tests.
PACKAGES="$PACKAGES acpica-tools"
# RAID, LVM and encrypted volumes: the tools that make the test volumes (run
# inside a guest on Debian's kernel) and the dependencies of LUKS2.
PACKAGES="$PACKAGES mdadm lvm2 cryptsetup-bin libargon2-dev libcjson-dev"
# Encrypted test payloads written without device-mapper (tests/crypt/payload.py).
PACKAGES="$PACKAGES python3-cryptography xxd"
# Network boot: the servers the network tests talk to, in namespaces they make.
PACKAGES="$PACKAGES dnsmasq atftpd nginx-light socat nftables iproute2 tcpdump"
# The network benchmarks' reference clients: tftp-hpa's tftp (RFC 1350 lockstep),
# atftp (blksize and windowsize) and curl.
PACKAGES="$PACKAGES tftp-hpa atftp curl"
# Graphics: the picture and font tools and the references the tests compare with.
PACKAGES="$PACKAGES python3-pil imagemagick libpng-dev libjpeg62-turbo-dev libfreetype-dev
  fonts-dejavu-core fonts-unifont"
# cjpeg: JPEG files with restart intervals for the JPEG reader's tests.
PACKAGES="$PACKAGES libjpeg-turbo-progs"
# Installing on a system: firmware boot entries and the Debian package.
PACKAGES="$PACKAGES efibootmgr debhelper"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# A fresh machine often runs a package manager at boot (unattended upgrades,
# a cloud agent): apt then waits up to this many seconds for it to let go of
# the dpkg lock instead of giving up at once. dpkg-query only reads and takes
# no lock.
lock_wait=${VORN_APT_LOCK_TIMEOUT:-600}
apt_get() {
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait" "$@"
}
# apt-get update takes the package lists' lock, which apt's option does not
# cover: while another apt holds it, try again within the same bound.
apt_update() {
  waited=0
  while :; do
    # Untranslated messages, so that the lock's can be told from others.
    if out=$($SUDO env LC_ALL=C apt-get -o "DPkg::Lock::Timeout=$lock_wait" update -qq 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out" >&2
      return 0
    fi
    case $out in
      *"Could not get lock"*) [ "$waited" -lt "$lock_wait" ] || waited=give-up ;;
      *) waited=give-up ;;
    esac
    if [ "$waited" = give-up ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "Waiting for another package manager to release the package lists"
    sleep 5
    waited=$((waited + 5))
  done
}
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
apt_update
# shellcheck disable=SC2086
apt_get install -y -qq --no-install-recommends $missing </dev/null
