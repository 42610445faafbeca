#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: OVMF under QEMU (TCG) with Boot Loader Specification
# snippets laid out as kernel-install writes them (two versions of Debian's
# own kernel in machine-id folders, several options and initrd lines). The
# configuration only imports them; the first entry, the newest version, boots
# into the test initramfs, whose /init prints the command line it received
# and the SHA-256 of the pieces of the second initrd: the exact command line
# of the snippet, the initrds in order.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-bls
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF

vmlinuz=$(debian_kernel "$build/linux-cache")
make_initramfs "$work/initrd.img"
mkdir -p "$work/p/pieces"
printf 'second initrd of the newest entry\n' >"$work/p/pieces/bls.txt"
(cd "$work/p" && find pieces | cpio -o -H newc --quiet >"$work/pieces.cpio")
mid=0f1e2d3c4b5a69788796a5b4c3d2e1f0
mkdir -p "$work/entries"
for v in 6.1.0-9-amd64 6.1.0-13-amd64; do
  cat >"$work/entries/$mid-$v.conf" <<EOF
# Boot Loader Specification type#1 entry
title      Debian GNU/Linux 12 (bookworm) $v
version    $v
machine-id $mid
sort-key   debian
options    root=/dev/ram0 console=ttyS0
options    quiet "a b" semi;colon \$extra
linux      /$mid/$v/linux
initrd     /$mid/$v/initrd.img-$v
initrd     /$mid/$v/pieces.cpio
EOF
done
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
set extra=v=1
blsentries
EOF

module_dir "$work/mods" "$build"
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/bls.efi" -d "$work/mods" $mods
make_boot_disk "$work/bls.img" 64 "$work/bls.efi" "$work/mods" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
esp=$work/bls.img@@1M
mmd -i "$esp" ::/loader ::/loader/entries "::/$mid"
mcopy -i "$esp" "$work"/entries/*.conf ::/loader/entries/
for v in 6.1.0-9-amd64 6.1.0-13-amd64; do
  mmd -i "$esp" "::/$mid/$v"
  mcopy -i "$esp" "$vmlinuz" "::/$mid/$v/linux"
  mcopy -i "$esp" "$work/initrd.img" "::/$mid/$v/initrd.img-$v"
  mcopy -i "$esp" "$work/pieces.cpio" "::/$mid/$v/pieces.cpio"
done

cp "$ovmf/OVMF_VARS_4M.fd" "$work/bls.vars"
timeout 100 qemu-system-x86_64 -machine q35 -m 512 -display none -monitor none \
  -serial stdio -no-reboot -net none \
  -drive "if=pflash,format=raw,readonly=on,file=$ovmf/OVMF_CODE_4M.fd" \
  -drive "if=pflash,format=raw,file=$work/bls.vars" \
  -drive "format=raw,file=$work/bls.img" </dev/null 2>&1 |
  sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/bls.log" || true

want="VORN-CMDLINE: BOOT_IMAGE=(hd0,gpt1)/$mid/6.1.0-13-amd64/linux root=/dev/ram0"
want="$want console=ttyS0 quiet \"a b\" semi;colon v=1"
grep -qxF -- "$want" "$work/bls.log" || fail "no line \`$want' on the console"
grep -qxF -- "VORN-PIECE: $(sha256sum <"$work/p/pieces/bls.txt" | cut -d' ' -f1)  pieces/bls.txt" \
  "$work/bls.log" || fail "the second initrd did not arrive intact"
grep -qxF 'VORN-INIT: done' "$work/bls.log" || fail "the initramfs did not finish"
if grep -qF "can't find command" "$work/bls.log"; then fail "an entry command is missing"; fi
if [ "$failures" -ne 0 ]; then
  echo "--- console (tail) ---" >&2
  tail -n 25 "$work/bls.log" >&2
fi
finish "Boot Loader Specification (QEMU)"
