#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End to end on real firmware (OVMF under QEMU, TCG): a disk laid out as a
# Debian installation (GPT, an empty EFI system partition, a root ext4 with
# /boot holding Debian's kernel and an initramfs made for the test,
# /etc/fstab, /etc/default/vorn).
#
#   boot 1: OVMF starts the kernel through its own EFI stub (QEMU's -kernel)
#           with vorn_stage=install; the initramfs mounts the root, the ESP
#           and efivarfs and runs vorn-install and vorn-mkconfig from the
#           Debian package's contents (built from the committed tree);
#   boot 2: same disk and variable store, no -kernel: the firmware starts
#           the Boot#### entry vorn-install registered, the menu vorn-mkconfig
#           wrote appears and its default boots the kernel with root=UUID;
#   boot 3: a newer kernel is added and vorn-mkconfig --update runs again;
#   boot 4: the menu's default is now the newer kernel, the older one is in
#           the submenu (both in the configuration).
# Each boot is bounded by a timeout; the whole test by ctest's.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../volumes/guest.sh
. "$here/../volumes/guest.sh"
# shellcheck source-path=SCRIPTDIR source=../install/deb.sh
. "$here/../install/deb.sh"
make_work vorn-qemu-install
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF
for f in "$ovmf/OVMF_CODE_4M.fd" "$ovmf/OVMF_VARS_4M.fd"; do
  [ -f "$f" ] || { echo "SKIP: $f missing"; exit 0; }
done

# Debian's kernel with the modules the guest needs (virtio disk, ext4, FAT
# with its code pages, efivarfs), fetched once into the build folder.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$pkg" ] || { fail "no versioned kernel package"; finish install; }
ver=${pkg#linux-image-}
kdir=$build/e2e-kernel/$ver
if [ ! -f "$kdir/complete" ]; then
  mkdir -p "$build/e2e-kernel"
  tmp=$(mktemp -d "$build/e2e-kernel/fetch.XXXXXX")
  (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || { rm -rf "$tmp"; fail "apt-get download $pkg"; finish install; }
  dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp" --wildcards "./boot/vmlinuz-$ver" \
    "./lib/modules/$ver/kernel/drivers/virtio/*" "./lib/modules/$ver/kernel/drivers/block/*" \
    "./lib/modules/$ver/kernel/fs/ext4/*" "./lib/modules/$ver/kernel/fs/jbd2/*" \
    "./lib/modules/$ver/kernel/fs/mbcache.ko" "./lib/modules/$ver/kernel/fs/fat/*" \
    "./lib/modules/$ver/kernel/fs/nls/*" "./lib/modules/$ver/kernel/fs/efivarfs/*" \
    "./lib/modules/$ver/kernel/lib/*" "./lib/modules/$ver/kernel/crypto/*" \
    "./lib/modules/$ver/kernel/arch/x86/crypto/*" "./lib/modules/$ver/modules.builtin" 2>/dev/null || true
  rm -f "$tmp"/*.deb
  mv "$tmp/boot/vmlinuz-$ver" "$tmp/vmlinuz"
  echo "$ver" >"$tmp/version"
  touch "$tmp/complete"
  mv -T "$tmp" "$kdir" 2>/dev/null || rm -rf "$tmp"
fi
# The guest's modules, dependencies first (guest.sh reads them from .modinfo).
# shellcheck disable=SC2034  # read by _guest_modlist
_guest_modules="crc16 crc32c_generic libcrc32c virtio virtio_ring virtio_pci virtio_blk
  mbcache jbd2 ext4 fat vfat nls_cp437 nls_ascii nls_utf8 nls_iso8859_1 efivarfs"

# The package's contents, under /usr (where dpkg-buildpackage is missing:
# the installation it is made of).
if command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null; then
  deb=$(build_deb "${VORN_SOURCE_DIR:?}" "$work/deb") || { fail "the package was not built"; finish install; }
  dpkg-deb -x "$deb" "$work/inst"
else
  echo "note: no debhelper; the guest gets the build's install tree instead of the package"
  DESTDIR=$work/inst cmake --install "$build" --prefix /usr >/dev/null
fi

# The initramfs: busybox, the installed tools with the host programs they
# call and their libraries, the modules, and the stage script.
ird=$work/initramfs
mkdir -p "$ird"/{bin,sbin,proc,sys,dev,tmp,run,target,etc,lib/modules/"$ver"}
cp /bin/busybox "$ird/bin/busybox"
cp -a "$work/inst/usr" "$ird/usr"
mkdir -p "$ird/usr/bin" "$ird/usr/sbin"
for tool in findmnt lsblk blkid efibootmgr sort; do
  path=$(command -v "$tool") || { fail "$tool is not installed"; finish install; }
  cp -L "$path" "$ird/usr/bin/$tool"
done
for exe in "$ird"/usr/bin/* "$ird"/usr/sbin/*; do
  for lib in $(ldd "$exe" 2>/dev/null | awk '/=> \// { print $3 } /^\t\// { print $1 }'); do
    [ -e "$ird$lib" ] && continue
    mkdir -p "$ird$(dirname "$lib")"
    cp -L "$lib" "$ird$lib"
  done
done
: >"$ird/modules"
while read -r m; do
  [ -n "$m" ] || continue
  mkdir -p "$ird/lib/modules/$ver/$(dirname "$m")"
  cp "$kdir/lib/modules/$ver/$m" "$ird/lib/modules/$ver/$m"
  echo "/lib/modules/$ver/$m" >>"$ird/modules"
done < <(_guest_modlist "$kdir")
cat >"$ird/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
while read -r m; do insmod "$m" 2>/dev/null; done </modules
echo "VORN-E2E: cmdline $(cat /proc/cmdline)"
stage=
for w in $(cat /proc/cmdline); do
  case $w in vorn_stage=*) stage=${w#vorn_stage=} ;; esac
done
n=0
while [ ! -b /dev/vda2 ] && [ $n -lt 50 ]; do sleep 0.2; n=$((n + 1)); done
if [ -z "$stage" ]; then
  echo "VORN-E2E: started by the boot loader"
  poweroff -f
fi
mount -t ext4 /dev/vda2 /target && mount -t vfat /dev/vda1 /target/boot/efi &&
  mount -t efivarfs efivarfs /sys/firmware/efi/efivars || echo "VORN-E2E: mount failed"
export VORN_SETTINGS_FILE=/target/etc/default/vorn
if [ "$stage" = addkernel ]; then
  for f in /target/boot/vmlinuz-* /target/boot/initrd.img-*; do
    cp "$f" "$f+e2e"
  done
else
  vorn-install --efi-directory=/target/boot/efi --boot-directory=/target/boot -v
  echo "VORN-E2E: vorn-install status $?"
  vorn-install --efi-directory=/target/boot/efi --boot-directory=/target/boot >/dev/null
  echo "VORN-E2E: second vorn-install status $?"
fi
vorn-mkconfig --update --efi-directory=/target/boot/efi --boot-directory=/target/boot \
  --root-uuid="$(findmnt -n -o UUID --mountpoint /target)" -v
echo "VORN-E2E: vorn-mkconfig status $?"
efibootmgr | sed 's/^/VORN-E2E: efi: /'
umount /target/boot/efi /target
sync
poweroff -f
EOF
chmod +x "$ird/init"
(cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.img"

# The disk: GPT, a 64 MiB EFI system partition (empty FAT), the root ext4.
mkdir -p "$work/root/boot/efi" "$work/root/etc/default" "$work/root/etc/kernel"
cp "$kdir/vmlinuz" "$work/root/boot/vmlinuz-$ver"
cp "$work/initrd.img" "$work/root/boot/initrd.img-$ver"
uuid=$(cat /proc/sys/kernel/random/uuid)
printf 'UUID=%s / ext4 errors=remount-ro 0 1\n' "$uuid" >"$work/root/etc/fstab"
cat >"$work/root/etc/default/vorn" <<'EOF'
VORN_TIMEOUT=1
VORN_CMDLINE_LINUX="console=ttyS0"
VORN_CMDLINE_LINUX_DEFAULT=""
VORN_DISTRIBUTOR="Debian GNU/Linux"
EOF
disk=$work/disk.img
truncate -s 400M "$disk"
sgdisk -n1:1M:+64M -t1:ef00 -n2:0:0 -t2:8300 "$disk" >/dev/null
mkfs.vfat -C "$work/esp.img" $((64 * 1024)) >/dev/null
dd if="$work/esp.img" of="$disk" bs=1M seek=1 conv=notrunc status=none
truncate -s 330M "$work/root.img"
mkfs.ext4 -q -F -U "$uuid" -d "$work/root" "$work/root.img"
dd if="$work/root.img" of="$disk" bs=1M seek=65 conv=notrunc status=none
rm -f "$work/root.img" "$work/esp.img"
cp "$ovmf/OVMF_VARS_4M.fd" "$work/vars.fd"

# boot N [QEMU ARG]...: one bounded boot; the console in $work/bootN.log.
boot() {
  local n=$1
  shift
  timeout 240 qemu-system-x86_64 -machine q35 -m 2048 -display none -monitor none \
    -serial stdio -no-reboot -net none \
    -drive "if=pflash,format=raw,readonly=on,file=$ovmf/OVMF_CODE_4M.fd" \
    -drive "if=pflash,format=raw,file=$work/vars.fd" \
    -drive "if=virtio,format=raw,file=$disk" "$@" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/boot$n.log" || true
}
expect_log() { # N TEXT
  grep -qF -- "$2" "$work/boot$1.log" || fail "boot $1: no \"$2\""
}

boot 1 -kernel "$kdir/vmlinuz" -initrd "$work/initrd.img" -append "console=ttyS0 vorn_stage=install"
expect_log 1 "VORN-E2E: vorn-install status 0"
expect_log 1 "VORN-E2E: second vorn-install status 0"
expect_log 1 "VORN-E2E: vorn-mkconfig status 0"
[ "$(grep -c '^VORN-E2E: efi: Boot[0-9A-F]\{4\}\*\{0,1\} korvel' "$work/boot1.log")" -eq 1 ] ||
  fail "boot 1: not one boot entry named korvel: $(grep 'efi:' "$work/boot1.log")"

boot 2
expect_log 2 "Advanced options for Debian GNU/Linux"
expect_log 2 "VORN-E2E: started by the boot loader"
expect_log 2 "VORN-E2E: cmdline BOOT_IMAGE=/boot/vmlinuz-$ver root=UUID=$uuid ro console=ttyS0"

boot 3 -kernel "$kdir/vmlinuz" -initrd "$work/initrd.img" -append "console=ttyS0 vorn_stage=addkernel"
expect_log 3 "VORN-E2E: vorn-mkconfig status 0"
new=$ver+e2e
boot 4
expect_log 4 "VORN-E2E: cmdline BOOT_IMAGE=/boot/vmlinuz-$new root=UUID=$uuid ro console=ttyS0"
mcopy -i "$disk@@1M" ::/EFI/korvel/vorn.cfg "$work/vorn.cfg"
for v in "$ver" "$new"; do
  grep -qF "menuentry 'Debian GNU/Linux, with Linux $v'" "$work/vorn.cfg" ||
    fail "the configuration has no entry for $v"
done

if [ "$failures" -ne 0 ]; then
  for n in 1 2 3 4; do
    echo "--- console of boot $n (tail) ---" >&2
    tail -n 25 "$work/boot$n.log" >&2 || true
  done
fi
finish "installation (firmware)"
