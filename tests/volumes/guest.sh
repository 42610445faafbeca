# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Volume fixtures made by the real tools (mdadm, lvm2, cryptsetup, mkfs.*)
# inside a guest: this machine's own kernel has no md and no device-mapper, so
# Debian's kernel boots under QEMU (TCG) with a busybox initramfs holding the
# host's own tools, their libraries and the kernel modules they need. Sourced
# by the tests (bash):
#
#   volume_fixtures SCRIPT OUTDIR [CONTENT_DIR]
#
# runs the bash script SCRIPT as root in the guest, with OUTDIR mounted at /out
# (the images go there), CONTENT_DIR mounted read-only at /content, a tmpfs at
# /tmp (1 GiB guest: keep images small and sparse), devtmpfs, /proc, /sys and
# /run, lvm configured without udev. SCRIPT's exit status comes back in
# /out/status; volume_fixtures fails when it is not 0 or missing, with the
# guest's console in OUTDIR/guest.log.
#
# Results are cached under ${VORN_FIXTURE_CACHE:-$XDG_CACHE_HOME/vorn/fixtures}
# by the SHA-256 of SCRIPT, this file, the kernel package and CONTENT_DIR's
# listing and contents: a complete entry is copied into OUTDIR instead of
# booting the guest. Entries are written aside and renamed, so a killed run
# leaves none half made. The kernel and its modules are fetched once with
# apt-get into ${XDG_CACHE_HOME:-$HOME/.cache}/vorn/guest-kernel.
#
# Environment: VORN_GUEST_TIMEOUT (seconds, default 480, below the tests' own
# limit of 600) bounds the guest.

_guest_sh=$(readlink -f "${BASH_SOURCE[0]}")
_guest_cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/vorn

# Kernel modules loaded in the guest (with what modules.dep says they need).
# Those missing from the package are skipped: some are built in.
_guest_modules="crc32c_generic crc32c-intel libcrc32c xxhash_generic blake2b_generic sha256_generic
  virtio virtio_ring virtio_pci virtio_blk 9pnet 9pnet_virtio 9p loop
  md-mod raid0 raid1 raid10 raid456 dm-mod dm-crypt dm-mirror dm-log dm-region-hash
  dm-raid dm-snapshot dm-thin-pool dm-zero xts essiv cbc ecb
  serpent_generic twofish_generic af_alg algif_skcipher algif_hash
  ext4 xfs btrfs"

# Host programs copied into the guest, with their libraries.
_guest_tools="bash mdadm lvm dmsetup cryptsetup mkfs.ext4 mkfs.ext2 mkfs.xfs mkfs.btrfs
  mkfs.vfat e2fsck tune2fs sgdisk sfdisk losetup blkid wipefs truncate sha256sum cp dd
  fallocate"

# _guest_kernel: prints the folder holding vmlinuz and lib/modules/VERSION of
# Debian's current linux-image package, fetching it once.
_guest_kernel() {
  local pkg dir tmp deb ver
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$pkg" ] || { echo "guest: no versioned kernel package" >&2; return 1; }
  ver=${pkg#linux-image-}
  dir=$_guest_cache_root/guest-kernel/$ver
  if [ -f "$dir/complete" ]; then
    echo "$dir"
    return 0
  fi
  mkdir -p "$_guest_cache_root/guest-kernel"
  tmp=$(mktemp -d "$_guest_cache_root/guest-kernel/fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1); then
    rm -rf "$tmp"
    echo "guest: apt-get download $pkg failed" >&2
    return 1
  fi
  deb=$(ls "$tmp"/*.deb)
  # Only the parts the fixtures need: the whole module tree is ~400 MiB.
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" --wildcards \
    "./boot/vmlinuz-$ver" "./lib/modules/$ver/kernel/crypto/*" \
    "./lib/modules/$ver/kernel/lib/*" "./lib/modules/$ver/kernel/arch/x86/crypto/*" \
    "./lib/modules/$ver/kernel/drivers/md/*" "./lib/modules/$ver/kernel/drivers/block/*" \
    "./lib/modules/$ver/kernel/drivers/virtio/*" "./lib/modules/$ver/kernel/net/9p/*" \
    "./lib/modules/$ver/kernel/fs/*" "./lib/modules/$ver/modules.builtin*" \
    "./lib/modules/$ver/modules.order" 2>/dev/null || true
  rm -f "$deb"
  rm -rf "$tmp/lib/modules/$ver/kernel/fs/"{nls,ocfs2,gfs2,ceph,nfs,nfsd,smb,f2fs,ntfs3,cifs}
  if [ ! -f "$tmp/boot/vmlinuz-$ver" ]; then
    rm -rf "$tmp"
    echo "guest: unpacking $pkg failed" >&2
    return 1
  fi
  mv "$tmp/boot/vmlinuz-$ver" "$tmp/vmlinuz"
  rmdir "$tmp/boot"
  echo "$ver" >"$tmp/version"
  touch "$tmp/complete"
  if ! mv -T "$tmp" "$dir" 2>/dev/null; then
    rm -rf "$tmp"  # another run got there first
  fi
  echo "$dir"
}

# _guest_modlist KDIR: the module files to load, dependencies first. The
# dependencies are read from each module's .modinfo section ("depends="), as
# depmod would (this machine has no kmod).
_guest_modlist() {
  local kdir=$1 ver
  ver=$(cat "$kdir/version")
  # shellcheck disable=SC2086  # a list of names
  python3 - "$kdir/lib/modules/$ver" $_guest_modules <<'EOF'
import os, struct, sys
base = sys.argv[1]

def modinfo_depends(path):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def sh(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    stroff = sh(shstrndx)[4]
    for i in range(shnum):
        name, _, _, _, off, size = sh(i)
        end = data.index(b"\0", stroff + name)
        if data[stroff + name:end] == b".modinfo":
            for item in data[off:off + size].split(b"\0"):
                if item.startswith(b"depends="):
                    return [d.decode() for d in item[8:].split(b",") if d]
    return []

files = {}
for root, _, names in os.walk(base):
    for n in names:
        if n.endswith(".ko"):
            files[n[:-3].replace("-", "_")] = os.path.relpath(os.path.join(root, n), base)
done, out = set(), []
def visit(name):
    name = name.replace("-", "_")
    if name in done or name not in files:
        return
    done.add(name)
    for d in modinfo_depends(os.path.join(base, files[name])):
        visit(d)
    out.append(files[name])
for name in sys.argv[2:]:
    visit(name)
print("\n".join(out))
EOF
}

# _guest_initrd KDIR SCRIPT OUT: the initramfs.
_guest_initrd() {
  local kdir=$1 script=$2 out=$3 dir ver tool path lib m
  ver=$(cat "$kdir/version")
  dir=$(mktemp -d)
  mkdir -p "$dir"/{bin,sbin,proc,sys,dev,run,tmp,out,content,etc/lvm,lib/modules/"$ver"}
  cp /bin/busybox "$dir/bin/busybox"
  for tool in $_guest_tools; do
    path=$(command -v "$tool") || { echo "guest: $tool is not installed" >&2; rm -rf "$dir"; return 1; }
    # Copied under its own name: mke2fs and lvm look at the name they run as.
    cp -L "$path" "$dir/sbin/$tool"
    for lib in $(ldd "$path" 2>/dev/null | awk '/=> \// { print $3 } /^\t\// { print $1 }'); do
      [ -e "$dir$lib" ] && continue
      mkdir -p "$dir$(dirname "$lib")"
      cp -L "$lib" "$dir$lib"
    done
  done
  for tool in pvcreate pvs pvdisplay vgcreate vgs vgchange vgdisplay lvcreate lvs lvchange \
    lvconvert lvextend lvdisplay lvremove vgremove pvremove vgextend vgreduce pvmove; do
    ln -s lvm "$dir/sbin/$tool"
  done
  [ -f /etc/mke2fs.conf ] && cp /etc/mke2fs.conf "$dir/etc/"
  cat >"$dir/etc/lvm/lvm.conf" <<'EOF'
devices {
  obtain_device_list_from_udev = 0
  use_devicesfile = 0
}
activation {
  udev_sync = 0
  udev_rules = 0
  monitoring = 0
}
global {
  use_lvmetad = 0
  thin_check_executable = ""
  cache_check_executable = ""
}
EOF
  : >"$dir/modules"
  while read -r m; do
    [ -n "$m" ] || continue
    mkdir -p "$dir/lib/modules/$ver/$(dirname "$m")"
    cp "$kdir/lib/modules/$ver/$m" "$dir/lib/modules/$ver/$m"
    echo "/lib/modules/$ver/$m" >>"$dir/modules"
  done < <(_guest_modlist "$kdir")
  cp "$script" "$dir/script"
  cat >"$dir/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mount -t tmpfs -o size=700m tmp /tmp
mkdir -p /run/lvm /run/lock/lvm /run/mdadm /run/cryptsetup
while read -r m; do
  insmod "$m" || echo "guest: insmod $m failed"
done </modules
echo "VORN-GUEST: modules loaded"
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /out; then
  echo "VORN-GUEST: no /out"
  poweroff -f
fi
grep -q content /sys/bus/virtio/drivers/9pnet_virtio/*/mount_tag 2>/dev/null &&
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro content /content
echo "VORN-GUEST: running the script"
cd /tmp
status=0
HOME=/tmp TMPDIR=/tmp bash /script || status=$?
cd /
echo "VORN-GUEST: script status $status"
sync
echo "$status" >/out/status
sync
umount /out
poweroff -f
INIT
  chmod 755 "$dir/init"
  (cd "$dir" && find . | sort | cpio -o -H newc --quiet) | gzip -1 >"$out"
  rm -rf "$dir"
}

# _guest_hash SCRIPT [CONTENT_DIR]: the cache key.
_guest_hash() {
  local script=$1 content=${2:-}
  {
    echo "script"
    sha256sum <"$script"
    echo "guest"
    sha256sum <"$_guest_sh"
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
    if [ -n "$content" ]; then
      echo "content"
      (cd "$content" && find . -printf '%P\t%y\t%s\t%m\t%l\n' | LC_ALL=C sort)
      (cd "$content" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
    fi
  } | sha256sum | cut -c1-64
}

# _guest_run KDIR SCRIPT OUT [CONTENT_DIR]: boots the guest; OUT gets the
# script's files, status and guest.log.
_guest_run() {
  local kdir=$1 script=$2 out=$3 content=${4:-} pid limit waited=0 args=()
  limit=${VORN_GUEST_TIMEOUT:-480}
  _guest_initrd "$kdir" "$script" "$out/.initrd.gz" || return 1
  args=(-virtfs "local,path=$out,mount_tag=out,security_model=none")
  if [ -n "$content" ]; then
    args+=(-virtfs "local,path=$(readlink -f "$content"),mount_tag=content,security_model=none,readonly=on")
  fi
  qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 1 -m 1024 -nographic -no-reboot \
    -net none -kernel "$kdir/vmlinuz" -initrd "$out/.initrd.gz" \
    -append "console=ttyS0 panic=-1 loglevel=3 rdinit=/init" "${args[@]}" \
    </dev/null >"$out/guest.log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$waited" -ge "$limit" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      rm -f "$out/.initrd.gz"
      echo "guest: no power-off within ${limit}s; console in $out/guest.log" >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$pid" 2>/dev/null || true
  rm -f "$out/.initrd.gz"
}

# volume_fixtures SCRIPT OUTDIR [CONTENT_DIR]: see the top of this file.
volume_fixtures() {
  local script=$1 outdir=$2 content=${3:-} cache hash entry tmp kdir status
  [ -f "$script" ] || { echo "volume_fixtures: no script $script" >&2; return 1; }
  [ -z "$content" ] || [ -d "$content" ] || { echo "volume_fixtures: no folder $content" >&2; return 1; }
  mkdir -p "$outdir"
  cache=${VORN_FIXTURE_CACHE:-$_guest_cache_root/fixtures}
  mkdir -p "$cache"
  hash=$(_guest_hash "$script" "$content")
  entry=$cache/$hash
  # One guest per entry at a time: a second caller waits and then copies.
  exec {_guest_lock}>"$cache/$hash.lock"
  flock "$_guest_lock"
  if [ ! -f "$entry/status" ]; then
    kdir=$(_guest_kernel) || { flock -u "$_guest_lock"; return 1; }
    tmp=$(mktemp -d "$cache/$hash.tmp.XXXXXX")
    chmod 755 "$tmp"
    if ! _guest_run "$kdir" "$script" "$tmp" "$content"; then
      cp "$tmp/guest.log" "$outdir/guest.log" 2>/dev/null || true
      rm -rf "$tmp"
      flock -u "$_guest_lock"
      return 1
    fi
    status=$(cat "$tmp/status" 2>/dev/null || echo none)
    if [ "$status" != 0 ]; then
      cp "$tmp/guest.log" "$outdir/guest.log" 2>/dev/null || true
      rm -rf "$tmp"
      flock -u "$_guest_lock"
      echo "volume_fixtures: $script ended with status $status in the guest;" \
        "console in $outdir/guest.log:" >&2
      tail -n 30 "$outdir/guest.log" >&2
      return 1
    fi
    mv -T "$tmp" "$entry" 2>/dev/null || rm -rf "$tmp"
  fi
  flock -u "$_guest_lock"
  exec {_guest_lock}>&-
  # Copied, not linked: tests damage their copies of the images.
  cp -a --reflink=auto --sparse=always "$entry/." "$outdir/"
}
