#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: the boot menu, the entry editor and the command line of normal
# mode on OVMF under QEMU, over the serial console.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-qemu-menu.XXXXXX")
trap 'rm -rf "$work"' EXIT

mods=$(cat "$build/x86_64-efi/modules.lst")
mkdir -p "$work/b"
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$build/x86_64-efi" $mods
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
cat >"$work/vorn.cfg" <<'CFG'
set timeout=60
menuentry 'First entry' {
  echo first-entry-ran
}
menuentry 'Second entry' --id second {
  echo second-entry-ran
}
menuentry 'Third entry' {
  echo third-entry-ran
}
CFG
sh "$src/scripts/mkdisk.sh" "$work/disk.img" "$work/b" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
if ! timeout 240 python3 "$src/tests/qemu/menu.py" "$work" "$work/disk.img"; then
  echo "--- serial log (tail) ---"
  tail -c 3000 "$work/boot.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  exit 1
fi
