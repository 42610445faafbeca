#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Linux loader on the hosted runner with Debian's own kernel (fetched at test
# time) and an initramfs made from busybox-static, read from a FAT EFI system
# partition: everything up to the jump, which vorn-emu records instead of
# running the kernel (exit status 6, the zero page, command line, initrd and
# kernel memory dumped). Checks the command line, the initrd bytes (several
# files, and named pieces from the initrd assembler read back by cpio), secure
# boot with the simulated shim, and that bad input leaves the machine able to
# boot.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=kernel.sh
. "$here/kernel.sh"
make_work vorn-linux-emu
export MTOOLS_SKIP_CHECK=1

vmlinuz=$(debian_kernel "$build/linux-cache")
make_initramfs "$work/initrd.img"
printf 'first piece\n' >"$work/p1"
head -c 70001 /dev/urandom >"$work/p2"
printf 'xyz' >"$work/p3"
head -c 1000 "$vmlinuz" >"$work/truncated"
head -c 256 "$vmlinuz" >"$work/short"
# Patched copies: an old boot protocol, no handover entry, and a handover entry
# (0x200 + the offset into the protected-mode kernel) just past the file's end.
python3 - "$vmlinuz" "$work" <<'EOF'
import sys
k = bytearray(open(sys.argv[1], "rb").read())
old = bytearray(k); old[0x206:0x208] = (0x020a).to_bytes(2, "little")
open(sys.argv[2] + "/old", "wb").write(old)
noho = bytearray(k); noho[0x264:0x268] = bytes(4)
open(sys.argv[2] + "/nohandover", "wb").write(noho)
far = bytearray(k); pm = len(k) - (k[0x1f1] + 1) * 512
far[0x264:0x268] = (pm - 0x200).to_bytes(4, "little")
open(sys.argv[2] + "/farhandover", "wb").write(far)
EOF
head -c $((48 * 1024 * 1024)) /dev/zero >"$work/big"

# The rescue shell (no normal mode, not even on the disk), with the FAT driver,
# the Linux loader and the boot tests' assembler command.
module_dir "$work/mods" "$build" normal
"$build/vorn-mkimage" -o "$work/rescue.efi" -d "$work/mods" fat ext2 iso9660 gptparts linux \
  basiccmds newctest
make_boot_disk "$work/disk.img" 160 "$work/rescue.efi" "$work/mods" \
  "$vmlinuz=/vmlinuz" "$work/initrd.img=/boot/initrd.img" "$work/p1=/p1" "$work/p2=/p2" \
  "$work/p3=/p3" "$work/truncated=/truncated" "$work/short=/short" "$work/old=/old" \
  "$work/nohandover=/nohandover" "$work/farhandover=/farhandover" "$work/big=/big"

# run NAME INPUT [ARG]...: vorn-emu on the disk with INPUT typed at the rescue
# prompt; the hand-over dump in $work/NAME/, output in $work/NAME.out and .err.
run() {
  local name=$1 input=$2
  shift 2
  status=0
  mkdir -p "$work/$name"
  printf '%b' "$input" | timeout 120 "$emu" --timeout 100 --handover-dump "$work/$name" \
    --disk "$work/disk.img" "$@" "$work/rescue.efi" >"$work/$name.out" 2>"$work/$name.err" ||
    status=$?
}
expect_text() {  # NAME out|err TEXT
  grep -qF -- "$3" "$work/$1.$2" || fail "$1: no \`$3' in the std$2 output"
}
# expect_kernel NAME: the zero page and kernel memory hold what the file says.
expect_kernel() {
  python3 - "$vmlinuz" "$work/$1" <<'EOF' || fail "$1: zero page or kernel memory wrong"
import sys, struct
k = open(sys.argv[1], "rb").read()
d = sys.argv[2]
zp = open(d + "/zeropage.bin", "rb").read()
mem = open(d + "/kernel.bin", "rb").read()
start = (k[0x1f1] + 1) * 512
end = 0x202 + k[0x201]
ok = mem[:len(k) - start] == k[start:]
ok &= zp[0x210] == 6 and zp[0x226] == 2 and zp[0x227] == 0
ok &= zp[0x1f1:0x210] == k[0x1f1:0x210] and zp[0x22c:end] == k[0x22c:end]
sys.exit(0 if ok else 1)
EOF
}

# Kernel and initrd from the ESP: the exact command line, the initrd intact.
cmdline='BOOT_IMAGE=/vmlinuz root=/dev/ram0 console=ttyS0 quiet "a b" x\"y'
run boot 'linux /vmlinuz root=/dev/ram0 console=ttyS0 quiet "a b" x\\"y\ninitrd /boot/initrd.img\nboot\n'
expect_status boot 6
expect_text boot err "vorn-emu: linux command line: $cmdline"
[ "$(cat "$work/boot/cmdline.txt")" = "$cmdline" ] || fail "boot: dumped command line differs"
expect_initrd boot "$work/initrd.img"
expect_kernel boot

# Several initrds in one command; named pieces from the initrd assembler.
run several 'linux (hd0,gpt1)/vmlinuz quiet\ninitrd /boot/initrd.img /p1 /p2 /p3\nboot\n'
expect_status several 6
expect_initrd several "$work/initrd.img" "$work/p1" "$work/p2" "$work/p3"
run named 'linux /vmlinuz quiet\ninitrd_newc /boot/initrd.img newc:pieces/one.txt:/p1 newc:pieces/sub/two.bin:/p2 /p3\nboot\n'
expect_status named 6
skip=$(( ($(stat -c %s "$work/initrd.img") + 3) / 4 * 4 ))
mkdir -p "$work/named/x"
if (cd "$work/named/x" && tail -c +$((skip + 1)) ../initrd.img | cpio -idm --quiet 2>/dev/null); then
  cmp -s "$work/named/x/pieces/one.txt" "$work/p1" || fail "named: pieces/one.txt differs"
  cmp -s "$work/named/x/pieces/sub/two.bin" "$work/p2" || fail "named: pieces/sub/two.bin differs"
else
  fail "named: cpio cannot read the named pieces"
fi
cmp -s <(head -c "$(stat -c %s "$work/initrd.img")" "$work/named/initrd.img") "$work/initrd.img" ||
  fail "named: the unnamed initramfs is not first"
[ "$(tail -c 4 "$work/named/initrd.img" | od -An -tx1 | tr -d ' ')" = 78797a00 ] ||
  fail "named: the last file is not last"

# Bad input: each refused with its error, after which the same session boots.
run bad 'linux /truncated\nlinux /short\nlinux /boot/initrd.img\nlinux /old\nlinux /nohandover\nlinux /farhandover\nlinux /missing\ninitrd /p1\nlinux /vmlinuz quiet\ninitrd /p1 /missing /p3\ninitrd /big /big\nboot\n' --memory 128
expect_status bad 6
expect_text bad out "too many setup sectors"
expect_text bad out "kernel too old"
expect_text bad out "kernel doesn't support EFI handover"
expect_text bad out "EFI handover entry lies outside the kernel"
expect_text bad out "you need to load the kernel first"
expect_text bad out "can't allocate initrd"
expect_text bad err "vorn-emu: linux command line: BOOT_IMAGE=/vmlinuz quiet"
expect_text bad err "vorn-emu: linux initrd: none"
[ "$(grep -c 'invalid magic number' "$work/bad.out")" -eq 2 ] ||
  fail "bad: the short and the non-Linux file are not both refused"
run recover 'linux /vmlinuz quiet\ninitrd /p1 /missing\ninitrd /p3\nboot\n'
expect_status recover 6
expect_initrd recover "$work/p3"

# The same files from other filesystems: ext4 on a second disk, ISO 9660 on a
# CD-ROM; the loader does not care where a file comes from.
mkdir -p "$work/tree/boot"
cp "$vmlinuz" "$work/tree/boot/vmlinuz"
cp "$work/initrd.img" "$work/tree/boot/initrd.img"
mkfs.ext4 -q -F -d "$work/tree" "$work/ext4.img" 64M >/dev/null
xorriso -as mkisofs -quiet -R -J -o "$work/tree.iso" "$work/tree" 2>/dev/null
run ext4 'linux (hd1)/boot/vmlinuz quiet\ninitrd (hd1)/boot/initrd.img\nboot\n' --disk "$work/ext4.img"
expect_status ext4 6
expect_text ext4 err "vorn-emu: linux command line: BOOT_IMAGE=(hd1)/boot/vmlinuz quiet"
expect_initrd ext4 "$work/initrd.img"
expect_kernel ext4
run iso 'linux (cd0)/boot/vmlinuz quiet\ninitrd (cd0)/boot/initrd.img\nboot\n' --cdrom "$work/tree.iso"
expect_status iso 6
expect_initrd iso "$work/initrd.img"
expect_kernel iso

# Secure boot: the simulated shim decides; without shim, secure boot refuses.
run shim_refuse 'linux /vmlinuz quiet\nboot\nexit\n' --shim refuse
expect_text shim_refuse out "/vmlinuz has invalid signature"
expect_text shim_refuse out "you need to load the kernel first"
[ "$status" -ne 6 ] || fail "shim_refuse: the refused kernel was started"
run shim_other 'linux /vmlinuz quiet\nexit\n' --shim "$work/p2"
expect_text shim_other out "/vmlinuz has invalid signature"
run shim_trusted 'linux /vmlinuz quiet\ninitrd /boot/initrd.img\nboot\n' --shim "$vmlinuz" --secure-boot
expect_status shim_trusted 6
expect_initrd shim_trusted "$work/initrd.img"
run secure_noshim 'linux /vmlinuz quiet\ninsmod /EFI/korvel/x86_64-efi/increment.mod\nlsmod\nexit\n' --secure-boot
expect_text secure_noshim out "/vmlinuz has invalid signature"
grep -q '^increment' "$work/secure_noshim.out" && fail "secure_noshim: a module file was loaded"
run plain_insmod 'insmod /EFI/korvel/x86_64-efi/increment.mod\nlsmod\nexit\n'
grep -q '^increment' "$work/plain_insmod.out" || fail "plain_insmod: increment not loaded"

# A menu entry of vorn.cfg in normal mode, as an installer writes it.
module_dir "$work/all" "$build"
"$build/vorn-mkimage" -o "$work/all.efi" -d "$work/all"
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'Linux' {
  linux /vmlinuz root=/dev/ram0 console=ttyS0 quiet
  initrd /boot/initrd.img /p1
}
EOF
make_boot_disk "$work/menu.img" 64 "$work/all.efi" "$work/all" "$vmlinuz=/vmlinuz" \
  "$work/initrd.img=/boot/initrd.img" "$work/p1=/p1" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
mkdir -p "$work/menu"
status=0
timeout 120 "$emu" --timeout 100 --handover-dump "$work/menu" --disk "$work/menu.img" \
  "$work/all.efi" </dev/null >"$work/menu.out" 2>"$work/menu.err" || status=$?
expect_status menu 6
expect_text menu err "vorn-emu: linux command line: BOOT_IMAGE=/vmlinuz root=/dev/ram0 console=ttyS0 quiet"
expect_initrd menu "$work/initrd.img" "$work/p1"

finish "Linux loader (hosted)"
