#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: OVMF under QEMU (TCG), two boots of one disk with boot
# counting. The newest snippet has one try left (debian-2+1-0.conf), the
# older has no counter. Boot 1 starts the newest and renames its file to
# debian-2+0-1.conf through the firmware's FAT driver; boot 2 sorts it,
# with no tries left, after the older one and starts that. The test
# initramfs prints the command line, which names the entry.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-bootcount
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF

vmlinuz=$(debian_kernel "$build/linux-cache")
make_initramfs "$work/initrd.img"
mkdir -p "$work/entries"
# snippet FILE-NAME VERSION: Debian's kernel with entry=VERSION.
snippet() {
  printf 'title Debian %s\noptions root=/dev/ram0 console=ttyS0 entry=%s\n' "$2" "$2" \
    >"$work/entries/$1.conf"
  printf 'linux /vmlinuz\ninitrd /initrd.img\n' >>"$work/entries/$1.conf"
}
snippet debian-2+1-0 2
snippet debian-1 1
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
blsentries
EOF

module_dir "$work/mods" "$build"
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/bc.efi" -d "$work/mods" $mods
make_boot_disk "$work/bc.img" 64 "$work/bc.efi" "$work/mods" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
esp=$work/bc.img@@1M
mmd -i "$esp" ::/loader ::/loader/entries
mcopy -i "$esp" "$work"/entries/*.conf ::/loader/entries/
mcopy -i "$esp" "$vmlinuz" ::/vmlinuz
mcopy -i "$esp" "$work/initrd.img" ::/initrd.img
cp "$ovmf/OVMF_VARS_4M.fd" "$work/bc.vars"

# boot N: one boot of the disk, its console in $work/bootN.log.
boot() {
  timeout 60 qemu-system-x86_64 -machine q35 -m 512 -display none -monitor none \
    -serial stdio -no-reboot -net none \
    -drive "if=pflash,format=raw,readonly=on,file=$ovmf/OVMF_CODE_4M.fd" \
    -drive "if=pflash,format=raw,file=$work/bc.vars" \
    -drive "format=raw,file=$work/bc.img" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/boot$1.log" || true
}
# expect_entry N VERSION: boot N started the entry of that version.
expect_entry() {
  local want="VORN-CMDLINE: BOOT_IMAGE=(hd0,gpt1)/vmlinuz root=/dev/ram0 console=ttyS0 entry=$2"
  grep -qxF -- "$want" "$work/boot$1.log" || fail "boot $1: no line \`$want'"
}
# expect_names N NAME...: the snippet files after boot N.
expect_names() {
  local n=$1
  shift
  mdir -b -i "$esp" ::/loader/entries | sed 's|.*/||' | sort >"$work/names$n.txt"
  printf '%s\n' "$@" | sort | diff - "$work/names$n.txt" >&2 ||
    fail "boot $n: the snippet files are not $*"
}

boot 1
expect_entry 1 2
expect_names 1 debian-1.conf debian-2+0-1.conf
boot 2
expect_entry 2 1
expect_names 2 debian-1.conf debian-2+0-1.conf
for n in 1 2; do
  if grep -qF "boot counting:" "$work/boot$n.log"; then fail "boot $n: the count failed"; fi
done
if [ "$failures" -ne 0 ]; then
  for n in 1 2; do
    echo "--- console of boot $n (tail) ---" >&2
    tail -n 30 "$work/boot$n.log" >&2 || true
  done
fi
finish "boot counting (firmware)"
