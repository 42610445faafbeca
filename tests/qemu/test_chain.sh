#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: on OVMF under QEMU a menu entry chainloads a second EFI
# application from the EFI system partition (a vorn image whose embedded
# configuration prints a line and exits), and the first image goes on when it
# returns: the lines of both on the serial console, in order. Then fwsetup on
# OVMF, which supports booting into its setup screen: the machine restarts
# (QEMU ends with -no-reboot) and OsIndications holds the setup bit. Under
# secure boot without a shim, the firmware refuses an unsigned application.
# Last, systemd's bootctl in an initramfs of Debian's kernel reads the Boot
# Loader Interface variables and sets a one-shot entry that the next boot,
# and only that one, starts.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-chain
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF

module_dir "$work/mods" "$build"
mods=$(cat "$build/x86_64-efi/modules.lst")
# The second application: the rescue shell's commands only, a prefix with no
# modules, and a configuration that prints a line and exits with success.
printf 'echo VORN-SECOND: running\nexit 0\n' >"$work/second.cfg"
"$build/vorn-mkimage" -o "$work/second.efi" -d "$work/mods" -p /EFI/none -c "$work/second.cfg" \
  echo basiccmds
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'Chain' {
  echo VORN-FIRST: chainloading
  chainloader /EFI/second/second.efi one two
  boot
  echo "VORN-FIRST: back, status $?"
  reboot
}
EOF
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/first.efi" -d "$work/mods" $mods
make_boot_disk "$work/disk.img" 64 "$work/first.efi" "$work/mods" \
  "$work/second.efi=/EFI/second/second.efi" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

# boot NAME [CODE VARS DISK]: the machine until it resets or powers off (or
# 60 s); the serial console, without escape sequences, in $work/NAME.log, the
# variable store in $work/NAME.vars.
boot() {
  local name=$1 code=${2:-$ovmf/OVMF_CODE_4M.fd} vars=${3:-$ovmf/OVMF_VARS_4M.fd}
  local disk=${4:-$work/disk.img}
  cp "$vars" "$work/$name.vars"
  timeout 60 qemu-system-x86_64 -machine q35 -m 512 -display none -monitor none \
    -serial stdio -no-reboot -net none \
    -drive "if=pflash,format=raw,readonly=on,file=$code" \
    -drive "if=pflash,format=raw,file=$work/$name.vars" \
    -drive "format=raw,file=$disk" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/$name.log" || true
}
show_log() {
  echo "--- $1: console (tail) ---" >&2
  tail -n 25 "$work/$1.log" >&2
}

boot chain
before=$failures
first=$(grep -n '^VORN-FIRST: chainloading$' "$work/chain.log" | head -n1 | cut -d: -f1)
second=$(grep -n '^VORN-SECOND: running$' "$work/chain.log" | head -n1 | cut -d: -f1)
back=$(grep -n '^VORN-FIRST: back, status 0$' "$work/chain.log" | head -n1 | cut -d: -f1)
if [ -z "$first" ] || [ -z "$second" ] || [ -z "$back" ]; then
  fail "chain: lines missing (first [$first], second [$second], back [$back])"
elif ! [ "$first" -lt "$second" ] || ! [ "$second" -lt "$back" ]; then
  fail "chain: lines out of order ($first, $second, $back)"
fi
[ "$failures" -eq "$before" ] || show_log chain

# fwsetup: OVMF offers the setup bit, so the machine restarts at once.
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'Setup' {
  if fwsetup --is-supported; then echo VORN-FWSETUP: supported; fi
  fwsetup
  echo VORN-FWSETUP: still here
}
EOF
mcopy -o -i "$work/disk.img@@1M" "$work/vorn.cfg" ::/EFI/korvel/vorn.cfg
boot fwsetup
before=$failures
grep -qxF 'VORN-FWSETUP: supported' "$work/fwsetup.log" || fail "fwsetup: not supported on OVMF"
grep -qxF 'VORN-FWSETUP: still here' "$work/fwsetup.log" && fail "fwsetup: no restart"
# OsIndications (global GUID 8be4df61-...) in the firmware's variable store:
# its UTF-16 name followed by the 8-byte value with bit 0 set.
python3 - "$work/fwsetup.vars" <<'PY' || fail "fwsetup: OsIndications without the setup bit"
import sys
data = open(sys.argv[1], "rb").read()
name = "OsIndications".encode("utf-16-le") + b"\0\0"
at, ok = data.find(name), False
while at >= 0:
    value = data[at + len(name):at + len(name) + 8]
    ok |= len(value) == 8 and value[0] & 1 == 1
    at = data.find(name, at + 1)
sys.exit(0 if ok else 1)
PY
[ "$failures" -eq "$before" ] || show_log fwsetup

# Secure boot on real firmware (OVMF with Debian's test keys enrolled, the
# first image signed with them, no shim): the firmware's own check refuses the
# unsigned second application and runs it once it is signed.
if [ -e "$ovmf/OVMF_CODE_4M.snakeoil.fd" ] && command -v sbsign >/dev/null; then
  openssl pkey -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil \
    -out "$work/snakeoil.key" 2>/dev/null
  sign() {  # IN OUT
    sbsign --key "$work/snakeoil.key" --cert /usr/share/ovmf/PkKek-1-snakeoil.pem \
      --output "$2" "$1" >/dev/null 2>&1
  }
  cat >"$work/sb.cfg" <<'EOF'
chainloader /EFI/second/unsigned.efi
echo VORN-SB: refused
chainloader /EFI/second/second.efi
boot
echo VORN-SB: back
reboot
EOF
  # shellcheck disable=SC2086
  "$build/vorn-mkimage" -o "$work/sb.efi" -c "$work/sb.cfg" -d "$work/mods" $mods
  sign "$work/sb.efi" "$work/sb-signed.efi"
  sign "$work/second.efi" "$work/second-signed.efi"
  make_boot_disk "$work/sb.img" 64 "$work/sb-signed.efi" "$work/mods" \
    "$work/second-signed.efi=/EFI/second/second.efi" "$work/second.efi=/EFI/second/unsigned.efi"
  boot sb "$ovmf/OVMF_CODE_4M.snakeoil.fd" "$ovmf/OVMF_VARS_4M.snakeoil.fd" "$work/sb.img"
  before=$failures
  grep -qF '/EFI/second/unsigned.efi has invalid signature' "$work/sb.log" ||
    fail "sb: the unsigned application was not refused"
  grep -qxF 'VORN-SB: refused' "$work/sb.log" || fail "sb: the script did not go on"
  grep -c '^VORN-SECOND: running$' "$work/sb.log" | grep -qx 1 ||
    fail "sb: the signed application did not run exactly once"
  grep -qxF 'VORN-SB: back' "$work/sb.log" || fail "sb: no return from the signed one"
  [ "$failures" -eq "$before" ] || show_log sb
else
  echo "secure-boot firmware or sbsign missing: secure boot on OVMF not tested"
fi

# The real client: Debian's kernel with an initramfs holding systemd's bootctl
# (from Debian's systemd-boot and libsystemd-shared, fetched at test time)
# reads through efivarfs what the loader wrote, and asks for a one-shot entry,
# which the next boot on the same firmware variables starts, once.
# debian_bootctl CACHE: prints a folder with usr/bin/bootctl and its
# libsystemd-shared, fetched and unpacked into CACHE when not there yet.
debian_bootctl() {
  local dir=$1/bootctl tmp deb
  if [ -x "$dir/usr/bin/bootctl" ]; then
    echo "$dir"
    return 0
  fi
  tmp=$(mktemp -d "$1/fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download systemd-boot libsystemd-shared >/dev/null 2>&1); then
    rm -rf "$tmp"
    return 1
  fi
  for deb in "$tmp"/*.deb; do
    dpkg-deb -x "$deb" "$tmp/root"
  done
  mkdir -p "$dir"
  (cd "$tmp/root" && cp -a --parents usr/bin/bootctl usr/lib/x86_64-linux-gnu/systemd "$dir/")
  rm -rf "$tmp"
  echo "$dir"
}
# debian_efivarfs CACHE VMLINUZ: prints the path of the efivarfs module of
# that kernel, fetched from its package into CACHE when not there yet.
debian_efivarfs() {
  local version tmp out
  version=$(basename "$2" | sed 's/^vmlinuz-//')
  out=$1/efivarfs-$version.ko
  if [ ! -e "$out" ]; then
    tmp=$(mktemp -d "$1/fetch.XXXXXX")
    (cd "$tmp" && apt-get download "linux-image-$version" >/dev/null 2>&1) || { rm -rf "$tmp"; return 1; }
    dpkg-deb --fsys-tarfile "$tmp"/*.deb |
      tar -x -C "$tmp" "./lib/modules/$version/kernel/fs/efivarfs/efivarfs.ko" 2>/dev/null || true
    mv "$tmp/lib/modules/$version/kernel/fs/efivarfs/efivarfs.ko" "$out" 2>/dev/null || true
    rm -rf "$tmp"
  fi
  [ -e "$out" ] && echo "$out"
}

if vmlinuz=$(debian_kernel "$build/linux-cache") &&
  bootctl=$(debian_bootctl "$build/linux-cache") &&
  efivarfs=$(debian_efivarfs "$build/linux-cache" "$vmlinuz"); then
  root=$work/initramfs
  mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  cp -a "$bootctl/usr" "$root/"
  cp "$efivarfs" "$root/efivarfs.ko"
  # The libraries bootctl needs, from this system (the same release).
  LD_LIBRARY_PATH=$bootctl/usr/lib/x86_64-linux-gnu/systemd ldd "$bootctl/usr/bin/bootctl" |
    awk '/=> \// { print $3 } /^\t\/lib64/ { print $1 }' | while read -r lib; do
    case "$lib" in "$bootctl"/*) continue ;; esac
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
insmod /efivarfs.ko
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
echo "VORN-CMDLINE: $(cat /proc/cmdline)"
SYSTEMD_COLORS=0 SYSTEMD_PAGER=cat bootctl status --no-pager 2>&1 | sed 's/^/VORN-BOOTCTL: /'
# What bootctl shows of the entries needs the ESP mounted; the variables
# themselves, as text: the attributes skipped, UTF-16 to ASCII.
for v in LoaderEntrySelected LoaderEntries LoaderTimeInitUSec LoaderTimeExecUSec; do
  f=/sys/firmware/efi/efivars/$v-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
  [ -e "$f" ] && echo "VORN-VAR: $v=$(tail -c +5 "$f" | od -An -v -tu2 |
    awk '{ for (i = 1; i <= NF; i++) printf "%s", $i == 0 ? " " : sprintf("%c", $i) }' |
    sed 's/ *$//')"
done
case "$(cat /proc/cmdline)" in
  *vorn_entry=first*)
    bootctl set-oneshot second
    echo "VORN-ONESHOT: $?"
    ;;
esac
echo "VORN-INIT: done"
poweroff -f
INIT
  chmod 755 "$root/init"
  (cd "$root" && find . | sort | cpio -o -H newc --quiet) | gzip -1 >"$work/bootctl.img"
  cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'First' --id first {
  linux /vmlinuz console=ttyS0 quiet vorn_entry=first
  initrd /bootctl.img
}
menuentry 'Second' --id second {
  linux /vmlinuz console=ttyS0 quiet vorn_entry=second
  initrd /bootctl.img
}
EOF
  make_boot_disk "$work/bli.img" 128 "$work/first.efi" "$work/mods" "$vmlinuz=/vmlinuz" \
    "$work/bootctl.img=/bootctl.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
  partuuid=$(sgdisk -i 1 "$work/bli.img" | sed -n 's/^Partition unique GUID: //p' |
    tr 'A-F' 'a-f')
  # Three boots on one variable store: the one-shot entry is asked for in
  # the first, started by the second, forgotten by the third.
  boot bli1 "" "" "$work/bli.img"
  cp "$work/bli1.vars" "$work/bli.vars"
  boot bli2 "" "$work/bli.vars" "$work/bli.img"
  cp "$work/bli2.vars" "$work/bli.vars"
  boot bli3 "" "$work/bli.vars" "$work/bli.img"
  before=$failures
  expect_bootctl() {  # NAME TEXT: a line of bootctl status holding TEXT
    grep -q "^VORN-BOOTCTL: .*$2" "$work/$1.log" || fail "$1: bootctl status without [$2]"
  }
  expect_bootctl bli1 'Product: vorn 2\.04'
  expect_bootctl bli1 'One-shot entry control'
  expect_bootctl bli1 "ESP: /dev/disk/by-partuuid/$partuuid"
  expect_bootctl bli1 'File: .*/EFI/BOOT/BOOTX64.EFI'
  expect_bootctl bli1 'Firmware: UEFI 2\.'
  expect_var() {  # NAME VARIABLE VALUE
    grep -qxF "VORN-VAR: $2=$3" "$work/$1.log" || fail "$1: $2 is not [$3]"
  }
  expect_var bli1 LoaderEntrySelected first
  expect_var bli1 LoaderEntries 'first second'
  init=$(sed -n 's/^VORN-VAR: LoaderTimeInitUSec=//p' "$work/bli1.log")
  exec_t=$(sed -n 's/^VORN-VAR: LoaderTimeExecUSec=//p' "$work/bli1.log")
  [[ "$init" =~ ^[0-9]+$ && "$exec_t" =~ ^[0-9]+$ && "$init" -lt "$exec_t" ]] ||
    fail "bli1: loader times [$init] and [$exec_t]"
  grep -qxF 'VORN-ONESHOT: 0' "$work/bli1.log" || fail "bli1: bootctl set-oneshot failed"
  grep -q '^VORN-CMDLINE: .*vorn_entry=second$' "$work/bli2.log" ||
    fail "bli2: the one-shot entry was not started"
  expect_var bli2 LoaderEntrySelected second
  grep -q '^VORN-CMDLINE: .*vorn_entry=first$' "$work/bli3.log" ||
    fail "bli3: the one-shot entry was started twice"
  [ "$failures" -eq "$before" ] || { show_log bli1; show_log bli2; show_log bli3; }
else
  fail "bli: Debian's kernel, bootctl or efivarfs module could not be fetched"
fi

finish "QEMU chainloader"
