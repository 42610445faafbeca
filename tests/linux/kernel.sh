# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Shared by the Linux-loader tests and the benchmark, which source it: Debian's
# own kernel, fetched once into a cache folder of the build tree, and a small
# initramfs made from busybox-static whose /init reports what it received.

# debian_kernel CACHE: prints the path of a vmlinuz from Debian's
# linux-image-amd64 (and the versioned package it depends on), fetching and
# unpacking them into CACHE when they are not there yet.
debian_kernel() {
  local cache=$1 pkg found tmp deb
  mkdir -p "$cache"
  found=$(find "$cache" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort | tail -n 1)
  if [ -n "$found" ]; then
    echo "$found"
    return 0
  fi
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$pkg" ] || { echo "debian_kernel: no versioned kernel package" >&2; return 1; }
  # Fetched and unpacked aside; only a complete kernel is moved into the cache.
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download linux-image-amd64 "$pkg" >/dev/null 2>&1); then
    rm -rf "$tmp"
    echo "debian_kernel: apt-get download linux-image-amd64 $pkg failed" >&2
    return 1
  fi
  for deb in "$tmp"/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' 2>/dev/null || true
  done
  found=$(find "$tmp/boot" -name 'vmlinuz-*' 2>/dev/null | sort | tail -n 1)
  if [ -z "$found" ]; then
    rm -rf "$tmp"
    echo "debian_kernel: no vmlinuz in $pkg" >&2
    return 1
  fi
  mv "$found" "$cache/$(basename "$found")"
  rm -rf "$tmp"
  echo "$cache/$(basename "$found")"
}

# make_initramfs [--demo] OUT [HOSTFILE=PATH]...: a newc cpio archive
# (gzip-compressed) with busybox-static as /bin/busybox and an /init that
# prints the command line it got, lists every file below /pieces with its
# SHA-256, and powers off. With --demo the /init talks on the first serial
# port whatever the kernel's console is, and runs a shell there before the
# power-off.
make_initramfs() {
  local demo=false out dir
  if [ "$1" = --demo ]; then
    demo=true
    shift
  fi
  out=$1
  shift
  dir=$(mktemp -d)
  mkdir -p "$dir/bin" "$dir/proc" "$dir/sys" "$dir/dev" "$dir/pieces"
  cp /bin/busybox "$dir/bin/busybox"
  if $demo; then
    cat >"$dir/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec </dev/ttyS0 >/dev/ttyS0 2>&1
echo
echo "Linux $(uname -r) started by vorn, with this command line:"
echo "  $(cat /proc/cmdline)"
echo "This is a busybox shell in the initramfs; 'exit' powers the machine off."
setsid sh -c 'exec sh </dev/ttyS0 >/dev/ttyS0 2>&1'
poweroff -f
INIT
  else
    cat >"$dir/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
echo "VORN-INIT: started"
echo "VORN-CMDLINE: $(/bin/busybox cat /proc/cmdline)"
cd /
for f in $(/bin/busybox find pieces -type f | /bin/busybox sort); do
  echo "VORN-PIECE: $(/bin/busybox sha256sum "$f")"
done
echo "VORN-INIT: done"
/bin/busybox poweroff -f
INIT
  fi
  chmod 755 "$dir/init"
  local spec
  for spec in "$@"; do
    mkdir -p "$dir/$(dirname "${spec#*=}")"
    cp "${spec%%=*}" "$dir/${spec#*=}"
  done
  (cd "$dir" && find . | sort | cpio -o -H newc --quiet) | gzip -1 >"$out"
  rm -rf "$dir"
}

# make_boot_disk OUT SIZE_MIB IMAGE MODDIR [HOSTFILE=ESP/PATH]...: a GPT disk
# whose first partition is a FAT EFI system partition with IMAGE as
# \EFI\BOOT\BOOTX64.EFI, MODDIR's module files in \EFI\korvel\x86_64-efi and
# the given files, made with sgdisk, mkfs.vfat and mtools.
make_boot_disk() {
  local out=$1 mib=$2 image=$3 moddir=$4 esp sectors spec dir
  shift 4
  esp=$out.esp
  sectors=$(((mib - 2) * 2048))
  rm -f "$out" "$esp"
  truncate -s "${mib}M" "$out"
  sgdisk -n 1:2048:+${sectors}s -t 1:ef00 "$out" >/dev/null
  mkfs.vfat -n VORNESP -C "$esp" $((sectors / 2)) >/dev/null
  MTOOLS_SKIP_CHECK=1 mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/EFI/korvel ::/EFI/korvel/x86_64-efi
  MTOOLS_SKIP_CHECK=1 mcopy -i "$esp" "$image" ::/EFI/BOOT/BOOTX64.EFI
  MTOOLS_SKIP_CHECK=1 mcopy -i "$esp" "$moddir"/*.mod "$moddir"/*.lst ::/EFI/korvel/x86_64-efi/
  for spec in "$@"; do
    dir=$(dirname "${spec#*=}")
    if [ "$dir" != / ] && [ "$dir" != . ]; then
      MTOOLS_SKIP_CHECK=1 mmd -D s -i "$esp" "::$dir" 2>/dev/null || true
    fi
    MTOOLS_SKIP_CHECK=1 mcopy -o -i "$esp" "${spec%%=*}" "::${spec#*=}"
  done
  dd if="$esp" of="$out" bs=512 seek=2048 conv=notrunc status=none
  rm -f "$esp"
}

# module_dir OUT BUILD [MODULE]...: a folder with the build's kernel and module
# files and the boot tests' own modules, for vorn-mkimage -d, without the
# MODULEs named (so that a boot cannot load them from the disk either).
module_dir() {
  local out=$1 build m
  build=$(cd "$2" && pwd)
  shift 2
  mkdir -p "$out"
  ln -sf "$build"/x86_64-efi/* "$out"/
  ln -sf "$build"/testmods/newctest.mod "$out"/
  for m in "$@"; do
    rm -f "$out/$m.mod"
  done
}

# expect_initrd NAME FILE...: the initrd that the hosted runner dumped into
# $work/NAME (vorn-emu --handover-dump) is the files back to back, each padded
# with zeros to a multiple of 4 bytes; a failed check is counted by fail.
expect_initrd() {
  local name=$1
  shift
  python3 - "$work/$name/initrd.img" "$@" <<'EOF' || fail "$name: the initrd is not the files in order"
import sys
want = b""
for f in sys.argv[2:]:
    d = open(f, "rb").read()
    want += d + bytes(-len(d) % 4)
sys.exit(0 if open(sys.argv[1], "rb").read() == want else 1)
EOF
}
