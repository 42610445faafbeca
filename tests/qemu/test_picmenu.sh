#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: the themed menu on OVMF with QEMU's standard VGA through the
# firmware's Graphics Output Protocol. A theme with a font loaded by
# loadfont, entry icons by class, a countdown label and a progress bar is
# drawn; QEMU's monitor takes the screen (screendump) and types keys
# (sendkey): the desktop where nothing is drawn, the highlight where the
# theme puts it, Down moving it, the command line of "terminal_output
# pixterm" working inside the theme, Enter starting the entry (tests/qemu/picmenu.py).
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-qemu-picmenu.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || python=python3
[ -f "$build/themes/vorn/dejavu_sans_16.pf2" ] || { echo "FAIL: the build made no theme font"; exit 1; }

mods=$(cat "$build/x86_64-efi/modules.lst")
mkdir -p "$work/b"
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$build/x86_64-efi" $mods
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
bash "$src/tests/gfx/test-theme.sh" "$work/t"
cat >"$work/vorn.cfg" <<'CFG'
loadfont $prefix/themes/vorn/dejavu_sans_16.pf2
set gfxmode=800x600
terminal_output pixterm
set theme=t/theme.txt
set timeout=60
menuentry 'First entry' --class blue { terminal_output console; echo "started: first"; reboot }
menuentry 'Second entry' --class blue { terminal_output console; echo "started: second"; reboot }
CFG
sh "$src/scripts/mkdisk.sh" "$work/disk.img" "$work/b" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
esp="$work/disk.img@@$((2048 * 512))"
mmd -i "$esp" ::/EFI/korvel/themes ::/EFI/korvel/themes/vorn
mcopy -i "$esp" "$build/themes/vorn/dejavu_sans_16.pf2" ::/EFI/korvel/themes/vorn/
mcopy -i "$esp" -s "$work/t" ::/EFI/korvel/themes/

if ! timeout 300 "$python" "$src/tests/qemu/picmenu.py" "$work" "$work/disk.img"; then
  echo "--- serial log (tail) ---"
  tail -c 2000 "$work/serial.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  exit 1
fi
