#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: OVMF under QEMU (TCG) boots Debian's own kernel (fetched at
# test time) from the EFI system partition into a small initramfs made from
# busybox-static, whose /init prints the command line it received and the
# SHA-256 of every file below /pieces, then powers the machine off.
#   1. A menu entry of vorn.cfg (normal mode): the exact command line, and
#      several initrds in one initrd command arriving in order and intact.
#   2. Named pieces of the initrd assembler (the boot tests' initrd_newc).
#   3. OVMF's secure-boot firmware with Debian's test keys enrolled and the
#      boot image signed with them: the kernel is refused without a shim, and
#      so are module files.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-linux
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF

vmlinuz=$(debian_kernel "$build/linux-cache")
make_initramfs "$work/initrd.img"
# Two more initrds, each a cpio archive of its own holding one piece.
mkdir -p "$work/a/pieces" "$work/b/pieces"
head -c 300000 /dev/urandom >"$work/a/pieces/a.bin"
printf 'the second initrd\n' >"$work/b/pieces/b.txt"
(cd "$work/a" && find pieces | cpio -o -H newc --quiet >"$work/a.cpio")
(cd "$work/b" && find pieces | cpio -o -H newc --quiet >"$work/b.cpio")
# Pieces for the assembler, named inside the archive it makes.
printf 'named piece\n' >"$work/n1"
head -c 123457 /dev/urandom >"$work/n2"

module_dir "$work/mods" "$build"
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")

# boot NAME DISK [CODE VARS]: the machine until it powers off (or 100 s);
# the serial console, without escape sequences, in $work/NAME.log.
boot() {
  local name=$1 disk=$2 code=${3:-$ovmf/OVMF_CODE_4M.fd} vars=${4:-$ovmf/OVMF_VARS_4M.fd}
  cp "$vars" "$work/$name.vars"
  timeout 100 qemu-system-x86_64 -machine q35 -m 512 -display none -monitor none \
    -serial stdio -no-reboot -net none \
    -drive "if=pflash,format=raw,readonly=on,file=$code" \
    -drive "if=pflash,format=raw,file=$work/$name.vars" \
    -drive "format=raw,file=$disk" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/$name.log" || true
}
expect_line() {  # NAME LINE
  grep -qxF -- "$2" "$work/$1.log" || fail "$1: no line \`$2' on the console"
}
expect_piece() {  # NAME HOSTFILE PATH
  expect_line "$1" "VORN-PIECE: $(sha256sum <"$2" | cut -d' ' -f1)  $3"
}
show_log() {
  echo "--- $1: console (tail) ---" >&2
  tail -n 25 "$work/$1.log" >&2
}

# 1. The menu.
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'Linux' {
  linux /vmlinuz root=/dev/ram0 console=ttyS0 quiet "a b"
  initrd /initrd.img /a.cpio /b.cpio
}
EOF
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/menu.efi" -d "$work/mods" $mods
make_boot_disk "$work/menu.img" 64 "$work/menu.efi" "$work/mods" "$vmlinuz=/vmlinuz" \
  "$work/initrd.img=/initrd.img" "$work/a.cpio=/a.cpio" "$work/b.cpio=/b.cpio" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
boot menu "$work/menu.img"
before=$failures
expect_line menu 'VORN-CMDLINE: BOOT_IMAGE=/vmlinuz root=/dev/ram0 console=ttyS0 quiet "a b"'
expect_piece menu "$work/a/pieces/a.bin" pieces/a.bin
expect_piece menu "$work/b/pieces/b.txt" pieces/b.txt
expect_line menu 'VORN-INIT: done'
[ "$failures" -eq "$before" ] || show_log menu

# 2. The assembler's named pieces, from a script embedded in the image.
cat >"$work/newc.cfg" <<'EOF'
linux /vmlinuz console=ttyS0 quiet
initrd_newc /initrd.img newc:pieces/n1.txt:/n1 newc:pieces/deep/er/n2.bin:/n2
boot
EOF
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/newc.efi" -c "$work/newc.cfg" -d "$work/mods" $mods newctest
make_boot_disk "$work/newc.img" 64 "$work/newc.efi" "$work/mods" "$vmlinuz=/vmlinuz" \
  "$work/initrd.img=/initrd.img" "$work/n1=/n1" "$work/n2=/n2"
boot newc "$work/newc.img"
before=$failures
expect_line newc 'VORN-CMDLINE: BOOT_IMAGE=/vmlinuz console=ttyS0 quiet'
expect_piece newc "$work/n1" pieces/n1.txt
expect_piece newc "$work/n2" pieces/deep/er/n2.bin
expect_line newc 'VORN-INIT: done'
[ "$failures" -eq "$before" ] || show_log newc

# 3. Secure boot on real firmware, the image signed with the enrolled test key.
if [ -e "$ovmf/OVMF_CODE_4M.snakeoil.fd" ] && command -v sbsign >/dev/null; then
  cat >"$work/sb.cfg" <<'EOF'
echo VORN-SB: start
linux /vmlinuz console=ttyS0 quiet
insmod /EFI/korvel/x86_64-efi/increment.mod
lsmod
echo VORN-SB: end
reboot
EOF
  # shellcheck disable=SC2086
  "$build/vorn-mkimage" -o "$work/sb.efi" -c "$work/sb.cfg" -d "$work/mods" $mods
  openssl pkey -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil \
    -out "$work/snakeoil.key" 2>/dev/null
  sbsign --key "$work/snakeoil.key" --cert /usr/share/ovmf/PkKek-1-snakeoil.pem \
    --output "$work/sb-signed.efi" "$work/sb.efi" >/dev/null 2>&1
  make_boot_disk "$work/sb.img" 64 "$work/sb-signed.efi" "$work/mods" "$vmlinuz=/vmlinuz"
  boot sb "$work/sb.img" "$ovmf/OVMF_CODE_4M.snakeoil.fd" "$ovmf/OVMF_VARS_4M.snakeoil.fd"
  before=$failures
  expect_line sb 'VORN-SB: end'
  grep -qF '/vmlinuz has invalid signature' "$work/sb.log" ||
    fail "sb: the kernel was not refused under secure boot"
  if grep -q '^increment' "$work/sb.log"; then fail "sb: a module file was loaded"; fi
  [ "$failures" -eq "$before" ] || show_log sb
else
  echo "secure-boot firmware or sbsign missing: secure boot on OVMF not tested"
fi

finish "Linux boot (QEMU)"
