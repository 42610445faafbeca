#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installation tools on image files and folders, never this machine's own
# ESP, /boot, variables or disks: vorn-check's findings (syntax errors with
# line and column, unknown commands and modules, missing files after the
# file's own search, sourced files), vorn-install (probing, the prefix,
# --removable, --dry-run, installing twice, refusals that change nothing),
# vorn-mkconfig (kernel order, submenu, recovery entries, settings, refusing
# a configuration vorn-check rejects) and the installed result booted on the
# hosted runner from a disk laid out as a Debian system.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
VORN_SOURCE_DIR=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$(dirname "$0")/../linux/kernel.sh"
# shellcheck source-path=SCRIPTDIR source=../volumes/guest.sh
. "$(dirname "$0")/../volumes/guest.sh"
make_work vorn-install-test
export MTOOLS_SKIP_CHECK=1
# The settings file of this machine is never read.
export VORN_SETTINGS_FILE=$work/none

# run NAME TOOL [ARG]...: output in $work/NAME.out and NAME.err, status in $status.
run() {
  local name=$1 tool=$2
  shift 2
  status=0
  timeout 120 "$build/$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}
expect_in() { # NAME FILE-SUFFIX TEXT
  grep -qF -- "$3" "$work/$1.$2" || fail "$1: $2 lacks \"$3\": $(head -c 400 "$work/$1.$2")"
}
listing() { (cd "$1" && find . | LC_ALL=C sort | tr '\n' ' '); }

# --- The fixture: a GPT disk as Debian lays it out: an EFI system partition
# (FAT, filled after the installation) and a root ext4 holding /boot.
uuid=0b7a11e0-1d2c-4e3f-8a9b-0c1d2e3f4a5b
vmlinuz=$(debian_kernel "$build/linux-cache")
mkdir -p "$work/root/boot" "$work/root/etc"
cp "$vmlinuz" "$work/root/boot/vmlinuz-6.1.0-9-amd64"
cp "$vmlinuz" "$work/root/boot/vmlinuz-6.1.0-10-amd64"
echo "an initramfs" >"$work/root/boot/initrd.img-6.1.0-9-amd64"
echo "another initramfs" >"$work/root/boot/initrd.img-6.1.0-10-amd64"
echo "UUID=$uuid / ext4 errors=remount-ro 0 1" >"$work/root/etc/fstab"
disk=$work/disk.img
truncate -s 80M "$disk"
sgdisk -n1:1M:+16M -t1:ef00 -n2:0:0 -t2:8300 "$disk" >/dev/null
truncate -s 60M "$work/root.img"
mkfs.ext4 -q -F -U "$uuid" -d "$work/root" "$work/root.img"
dd if="$work/root.img" of="$disk" bs=1M seek=17 conv=notrunc status=none
rm "$work/root.img"
mkdir "$work/esp"

# --- vorn-check: a table of configurations and what it must say of each.
# Cases: NAME STATUS EXPECTED-LINE (one a line; "-": clean), then the file
# after a line "--" up to the next "==".
cat >"$work/check.cases" <<EOF
clean 0 -
set timeout=3
search --no-floppy --fs-uuid --set=root $uuid
function greet { echo "hi \$1"; }
menuentry 'Debian' {
  greet you
  linux /boot/vmlinuz-6.1.0-9-amd64 root=UUID=$uuid ro
  initrd /boot/initrd.img-6.1.0-9-amd64
}
# a path from a variable known only at boot is not checked
linux \$kernel_path
==
syntax 1 NAME:4:3: error: syntax error
if true; then
  echo fine
fi
  fi
==
unclosed 1 NAME:2:1: error: unexpected end of file
set timeout=1
menuentry 'never closed' {
  echo
==
unknown-command 1 NAME:3:5: error: unknown command \`frobnicate'
set timeout=1
menuentry 'x' {
    frobnicate now
}
==
unknown-module 1 NAME:1:8: error: no module \`nosuchmod' in the module folder
insmod nosuchmod
==
missing-kernel 1 NAME:3:9: error: linux: \`(hd0,gpt2)/boot/vmlinuz-0.0': file
search --fs-uuid --set=root $uuid
menuentry 'old' {
  linux /boot/vmlinuz-0.0
}
==
missing-initrd 1 NAME:2:39: error: initrd: \`(hd0,gpt2)/boot/initrd.img-0.0'
search --fs-uuid --set=root $uuid
initrd /boot/initrd.img-6.1.0-9-amd64 /boot/initrd.img-0.0
==
no-root 1 NAME:2:7: error: linux: \`/vmlinuz' has no device and no root is set before it
unset root
linux /vmlinuz
==
search-miss 1 NAME:1:1: error: search finds no device here
search --fs-uuid --set=root 00000000-0000-0000-0000-000000000000
==
repeated-line-reported-at-its-own-line 1 NAME:6:9: error: linux: \`(hd0,gpt2)/boot/vmlinuz-0.1'
search --fs-uuid --set=root $uuid
menuentry 'a' {
  linux /boot/vmlinuz-0.1
}
menuentry 'b' {
  linux /boot/vmlinuz-0.1
}
==
with-device 0 -
linux (hd0,gpt2)/boot/vmlinuz-6.1.0-10-amd64
==
sourced 1 NAME:2:8: error: source: \`(hd0,gpt2)/boot/custom.cfg'
search --fs-uuid --set=root $uuid
source /boot/custom.cfg
==
EOF
name='' want='' expect=''
while IFS= read -r line; do
  if [ -z "$name" ]; then
    read -r name want expect <<<"$line"
    : >"$work/$name.cfg"
    continue
  fi
  if [ "$line" != "==" ]; then
    printf '%s\n' "$line" >>"$work/$name.cfg"
    continue
  fi
  run "check-$name" vorn-check --disk "$disk" --name NAME "$work/$name.cfg"
  expect_status "check-$name" "$want"
  if [ "$expect" = - ]; then
    [ ! -s "$work/check-$name.out" ] || fail "check-$name: reported $(cat "$work/check-$name.out")"
  else
    grep -qF -- "$expect" "$work/check-$name.out" ||
      fail "check-$name: no \"$expect\" in: $(cat "$work/check-$name.out")"
  fi
  name=
done <"$work/check.cases"

# Usage and host errors: status 2.
run check-none vorn-check --no-disks
expect_status check-none 2
run check-nofile vorn-check --no-disks "$work/nosuch.cfg"
expect_status check-nofile 2
expect_in check-nofile err "nosuch.cfg"
run check-both vorn-check --no-disks --disk "$disk" "$work/clean.cfg"
expect_status check-both 2
# The disk is only read.
sum=$(md5sum <"$disk")
run probe vorn-check --disk "$disk" --probe "$uuid"
expect_status probe 0
for want in "device hd0,gpt2" "fs ext2" "module ext2" "partmap gpt" "module gptparts"; do
  expect_in probe out "$want"
done
run probe-miss vorn-check --disk "$disk" --probe 12345678-0000-0000-0000-000000000000
expect_status probe-miss 1
[ "$sum" = "$(md5sum <"$disk")" ] || fail "vorn-check changed the disk image"

# --- vorn-install: refusals first; each changes nothing.
common=(--efi-directory="$work/esp" --boot-uuid="$uuid" --disk="$disk")
run install-no-esp vorn-install --efi-directory="$work/nosuch" --no-nvram --boot-uuid="$uuid" --disk="$disk"
expect_status install-no-esp 1
expect_in install-no-esp err "no such folder"
run install-no-vars vorn-install "${common[@]}"
expect_status install-no-vars 1
expect_in install-no-vars err "no EFI variables"
expect_in install-no-vars err "nothing changed"
# The kernels on a filesystem the loader cannot read (swap space has a UUID
# but no filesystem driver).
truncate -s 8M "$work/swap.img"
mkswap -q -U 5a5a5a5a-0000-4000-8000-000000000001 "$work/swap.img"
run install-unreadable vorn-install --efi-directory="$work/esp" --no-nvram \
  --boot-uuid=5a5a5a5a-0000-4000-8000-000000000001 --disk="$work/swap.img"
expect_status install-unreadable 1
expect_in install-unreadable err "cannot read the filesystem"
run install-dry vorn-install "${common[@]}" --no-nvram --dry-run
expect_status install-dry 0
expect_in install-dry out "would make $work/esp/EFI/korvel/vornx64.efi"
expect_in install-dry out "ext2"
run install-badid vorn-install "${common[@]}" --no-nvram --bootloader-id=../x
expect_status install-badid 2
[ -z "$(ls -A "$work/esp")" ] || fail "refused installs left files: $(listing "$work/esp")"

# The installation, twice: the same files, no temporary ones.
run install vorn-install "${common[@]}" --no-nvram
expect_status install 0
for f in EFI/korvel/vornx64.efi EFI/korvel/vornenv EFI/korvel/x86_64-efi/normal.mod \
  EFI/korvel/x86_64-efi/command.lst EFI/korvel/x86_64-efi/ext2.mod; do
  [ -f "$work/esp/$f" ] || fail "install: no $f"
done
first=$(listing "$work/esp")
run install-again vorn-install "${common[@]}" --no-nvram
expect_status install-again 0
[ "$first" = "$(listing "$work/esp")" ] || fail "installing twice: $first / $(listing "$work/esp")"
case $first in *.new.* | *.old-* | *vornx64.efi.*) fail "install left temporary files: $first" ;; esac
mkdir "$work/esp2"
run install-removable vorn-install --efi-directory="$work/esp2" --boot-uuid="$uuid" --disk="$disk" --removable
expect_status install-removable 0
[ -f "$work/esp2/EFI/BOOT/BOOTX64.EFI" ] || fail "--removable: no EFI/BOOT/BOOTX64.EFI"
[ ! -e "$work/esp2/EFI/korvel/vornx64.efi" ] || fail "--removable: wrote vornx64.efi too"

# A full partition: the copy fails half way and the previous installation
# stays complete (needs a small tmpfs; skipped where mounting is refused).
mkdir "$work/full"
if mount -t tmpfs -o size=3m tmpfs "$work/full" 2>/dev/null; then
  cp -a "$work/esp/." "$work/full/" 2>/dev/null || true
  if [ -f "$work/full/EFI/korvel/vornx64.efi" ]; then
    before=$(cd "$work/full" && find . -type f -exec md5sum {} + | LC_ALL=C sort)
    head -c 1M /dev/zero >"$work/full/filler" 2>/dev/null || true
    run install-full vorn-install --efi-directory="$work/full" --no-nvram --boot-uuid="$uuid" --disk="$disk"
    expect_status install-full 1
    expect_in install-full err "previous installation was kept"
    rm -f "$work/full/filler"
    after=$(cd "$work/full" && find . -type f -exec md5sum {} + | LC_ALL=C sort)
    [ "$before" = "$after" ] || fail "install on a full partition changed the old installation"
  fi
  umount "$work/full"
fi

# A read-only partition (a read-only tmpfs; skipped where mounting is refused).
mkdir "$work/ro"
if mount -t tmpfs -o ro,size=1m tmpfs "$work/ro" 2>/dev/null; then
  run install-ro vorn-install --efi-directory="$work/ro" --no-nvram --boot-uuid="$uuid" --disk="$disk"
  expect_status install-ro 1
  expect_in install-ro err "not writable"
  umount "$work/ro"
fi

# Usage errors of the shell tools: status 2 and the GNU hint. Cases: NAME
# TOOL MESSAGE ARGS... ("_" for blanks in MESSAGE).
while read -r name tool msg args; do
  # shellcheck disable=SC2086  # the arguments of the case
  run "$name" "$tool" $args
  expect_status "$name" 2
  expect_in "$name" err "${msg//_/ }"
  expect_in "$name" err "Try \`$tool --help'"
done <<EOF
install-unknown   vorn-install  unknown_option       --frobnicate
install-noarg     vorn-install  needs_an_argument    --efi-directory
install-operand   vorn-install  unexpected_argument  extra
mkconfig-unknown  vorn-mkconfig unknown_option       --frobnicate
mkconfig-noarg    vorn-mkconfig needs_an_argument    -o
mkconfig-both     vorn-mkconfig exclude_each_other   --update -o$work/x.cfg
EOF
[ ! -e "$work/x.cfg" ] || fail "a usage error wrote $work/x.cfg"

# /boot on LVM (made by lvm2 in the volume-fixture guest; skipped where the
# guest cannot run): the probe names the volume and vorn-install embeds the
# LVM reader.
lvm_uuid=7c3a1b2d-5e6f-4a7b-8c9d-0e1f2a3b4c5d
if volume_fixtures "$VORN_SOURCE_DIR/tests/install/mklvm.sh" "$work/lvm" >"$work/lvm.log" 2>&1; then
  run probe-lvm vorn-check --disk "$work/lvm/lvm.img" --probe "$lvm_uuid"
  expect_status probe-lvm 0
  expect_in probe-lvm out "device lvm/vornvg-boot"
  run install-lvm vorn-install --efi-directory="$work/esp" --no-nvram --boot-uuid="$lvm_uuid" \
    --disk="$work/lvm/lvm.img" --dry-run
  expect_status install-lvm 0
  expect_in install-lvm out " lvm"
else
  echo "note: no LVM fixture (the volume guest did not run): $(tail -n 2 "$work/lvm.log")"
fi

# --- vorn-mkconfig.
mk=(--boot-directory="$work/root/boot" --boot-uuid="$uuid" --boot-path=/boot --root-uuid="$uuid")
run mkconfig vorn-mkconfig "${mk[@]}"
expect_status mkconfig 0
cfg=$work/mkconfig.out
grep -n "menuentry\|submenu\|linux\|search" "$cfg" >"$work/mkconfig.lines"
# Newest first (10 after 9 in Debian's order), older ones in the submenu,
# each with a recovery entry.
grep -q "^menuentry 'Debian GNU/Linux' .*vorn-linux-default" "$cfg" ||
  grep -q "^menuentry '.*' --class gnu-linux --id 'vorn-linux-default'" "$cfg" || fail "mkconfig: no default entry"
first_linux=$(grep -m1 "linux '" "$cfg")
case $first_linux in *vmlinuz-6.1.0-10-amd64*) ;; *) fail "mkconfig: the first entry is not the newest kernel: $first_linux" ;; esac
[ "$(grep -c "(recovery mode)" "$cfg")" -eq 2 ] || fail "mkconfig: not one recovery entry per kernel"
grep -q "^submenu 'Advanced options for" "$cfg" || fail "mkconfig: no submenu"
expect_in mkconfig out "search --no-floppy --fs-uuid --set=root $uuid"
expect_in mkconfig out "'root=UUID=$uuid' 'ro' 'quiet'"
expect_in mkconfig out "initrd '/boot/initrd.img-6.1.0-9-amd64'"
# Settings: the saved default and the command line; expansions are refused.
cat >"$work/settings" <<'EOF'
# comment
VORN_TIMEOUT=7
VORN_DEFAULT=saved
VORN_CMDLINE_LINUX="console=ttyS0 panic=5 x;reboot"
VORN_DISTRIBUTOR='Test OS'
EOF
run mkconfig-settings vorn-mkconfig "${mk[@]}" -s "$work/settings"
expect_status mkconfig-settings 0
for want in "set timeout=7" "load_env" "savedefault" "'console=ttyS0' 'panic=5' 'x;reboot'" "menuentry 'Test OS'"; do
  expect_in mkconfig-settings out "$want"
done
# shellcheck disable=SC2016  # the expansion is the file's own text
printf 'VORN_TIMEOUT=$(touch %s/ran)\n' "$work" >"$work/evil"
run mkconfig-evil vorn-mkconfig "${mk[@]}" -s "$work/evil"
expect_status mkconfig-evil 1
[ ! -e "$work/ran" ] || fail "the settings file ran a command"
# -o: checked, then renamed; a configuration vorn-check rejects is refused
# and the old file stays.
run mkconfig-out vorn-mkconfig "${mk[@]}" --disk="$disk" -o "$work/esp/EFI/korvel/vorn.cfg"
expect_status mkconfig-out 0
good=$(md5sum <"$work/esp/EFI/korvel/vorn.cfg")
echo 'VORN_PRELOAD_MODULES="nosuchmod"' >"$work/bad-settings"
run mkconfig-bad vorn-mkconfig "${mk[@]}" --disk="$disk" -s "$work/bad-settings" -o "$work/esp/EFI/korvel/vorn.cfg"
expect_status mkconfig-bad 1
expect_in mkconfig-bad err "nosuchmod"
expect_in mkconfig-bad err "left as it was"
[ "$good" = "$(md5sum <"$work/esp/EFI/korvel/vorn.cfg")" ] || fail "a rejected configuration replaced the old one"
for f in "$work/esp/EFI/korvel"/.vorn*; do
  [ ! -e "$f" ] || fail "mkconfig left a temporary file: $f"
done
mkdir "$work/esp3"
run mkconfig-update vorn-mkconfig "${mk[@]}" --disk="$disk" --update --efi-directory="$work/esp3"
expect_status mkconfig-update 0
[ -z "$(ls -A "$work/esp3")" ] || fail "--update wrote where vorn is not installed"

# The kernel hooks: Debian's reruns vorn-mkconfig --update; the
# kernel-install plugin writes a kernel's snippet (which vorn-mkconfig then
# imports with blsentries) and removes it again.
mkdir "$work/fakebin"
printf '#!/bin/sh\necho "$@" >"%s/hook-args"\n' "$work" >"$work/fakebin/vorn-mkconfig"
chmod +x "$work/fakebin/vorn-mkconfig"
PATH=$work/fakebin:$PATH sh "$VORN_SOURCE_DIR/tools/install/hooks/zz-vorn" 6.1.0-9-amd64 /boot/vmlinuz-6.1.0-9-amd64 ||
  fail "the postinst hook failed"
[ "$(cat "$work/hook-args" 2>/dev/null)" = --update ] || fail "the hook did not run vorn-mkconfig --update"
plugin=$VORN_SOURCE_DIR/tools/install/hooks/90-vorn.install
mkdir -p "$work/bls/boot"
echo "root=UUID=$uuid ro quiet" >"$work/cmdline"
export KERNEL_INSTALL_BOOT_ROOT=$work/bls/boot KERNEL_INSTALL_MACHINE_ID=0123abcd
snippet=$work/bls/boot/loader/entries/0123abcd-6.1.0-9-amd64.conf
VORN_KERNEL_CMDLINE=$work/cmdline sh "$plugin" add 6.1.0-9-amd64 "$work/bls/entry" \
  "$work/root/boot/vmlinuz-6.1.0-9-amd64" "$work/root/boot/initrd.img-6.1.0-9-amd64" || fail "kernel-install add failed"
for want in "version 6.1.0-9-amd64" "linux /0123abcd/6.1.0-9-amd64/linux" \
  "initrd /0123abcd/6.1.0-9-amd64/initrd.img-6.1.0-9-amd64" "options root=UUID=$uuid ro quiet"; do
  grep -qxF "$want" "$snippet" 2>/dev/null || fail "the snippet lacks \"$want\": $(cat "$snippet" 2>/dev/null)"
done
cmp -s "$work/root/boot/vmlinuz-6.1.0-9-amd64" "$work/bls/boot/0123abcd/6.1.0-9-amd64/linux" ||
  fail "kernel-install add: the kernel was not copied"
run mkconfig-bls vorn-mkconfig --boot-directory="$work/bls/boot" --boot-uuid="$uuid" --root-uuid="$uuid"
expect_status mkconfig-bls 0
expect_in mkconfig-bls out "blsentries"
sh "$plugin" add ../evil "$work/bls/entry" "$work/root/boot/vmlinuz-6.1.0-9-amd64" 2>/dev/null &&
  fail "kernel-install add took a version with a slash"
sh "$plugin" remove 6.1.0-9-amd64 "$work/bls/entry" || fail "kernel-install remove failed"
if [ -e "$snippet" ] || [ -e "$work/bls/boot/0123abcd/6.1.0-9-amd64" ]; then
  fail "kernel-install remove left files"
fi
unset KERNEL_INSTALL_BOOT_ROOT KERNEL_INSTALL_MACHINE_ID

# --- The installed loader, booted on the hosted runner: the ESP gets the
# installed files, the firmware starts \EFI\korvel\vornx64.efi, the menu is
# the one vorn-mkconfig wrote and Enter boots the newest kernel with the
# root given by UUID.
mkfs.vfat -C "$work/esp.img" 16384 >/dev/null
mcopy -s -i "$work/esp.img" "$work/esp/EFI" ::/
dd if="$work/esp.img" of="$disk" bs=1M seek=1 conv=notrunc status=none
status=0
printf '\r' | timeout 120 "$build/vorn-emu" --timeout 100 --eof-timeout 30 --disk-ro "$disk" \
  --image-path '\EFI\korvel\vornx64.efi' "$work/esp/EFI/korvel/vornx64.efi" \
  >"$work/boot.raw" 2>"$work/boot.err" || status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/boot.raw" | tr -d '\r' >"$work/boot.out"
[ "$status" -eq 6 ] || fail "boot: runner status $status: $(tail -n 5 "$work/boot.err") $(tail -c 400 "$work/boot.out")"
expect_in boot out "Advanced options for"
expect_in boot err "root=UUID=$uuid ro quiet"

# The preview: the installed loader on the disks, forced read-only even when
# asked for writable; the entry's hand-over is reported and nothing booted.
sum=$(md5sum <"$disk")
status=0
printf '\r' | timeout 120 "$build/vorn-emu" --preview --preview-efi-directory "$work/esp" \
  --preview-prefix '(hd0,gpt1)/EFI/korvel' --disk "$disk" --timeout 100 --eof-timeout 30 \
  >"$work/preview.out" 2>"$work/preview.err" || status=$?
expect_status preview 6
expect_in preview err "all read-only"
expect_in preview err "nothing was booted"
expect_in preview err "root=UUID=$uuid ro quiet"
[ "$sum" = "$(md5sum <"$disk")" ] || fail "the preview changed the disk"
run preview-none vorn-emu --preview --preview-efi-directory "$work/esp3"
expect_status preview-none 2
expect_in preview-none err "is vorn installed"

finish vorn-install
