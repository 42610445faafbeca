#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The screenshots of the documentation, made on the hosted runner's simulated
# screen at 1024x768: the text menu in the graphical terminal
# (docs/img/menu-text.png) and the menu drawn by the default theme
# (docs/img/menu-theme.png). Each is the screen as the menu waits for the
# first key, reduced to a palette of 128 colours so that it stays small.
#   scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR (default build) must hold vorn.efi, vorn-emu and themes/vorn.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${1:-$top/build}
out=${2:-$top/docs/img}
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || python=python3
ninja -C "$bld" vorn.efi vorn-emu theme_vorn >/dev/null 2>&1 || ninja -C "$bld" >/dev/null
[ -f "$bld/themes/vorn/theme.txt" ] || { echo "screenshots: $bld has no themes/vorn" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-screenshots.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
export MTOOLS_SKIP_CHECK=1

# The menu both pictures show: a distribution's entries and their classes.
entries="menuentry 'Debian GNU/Linux' --class debian --class gnu-linux --class os { true }
submenu 'Advanced options for Debian GNU/Linux' --class submenu { true }
menuentry 'Windows Boot Manager' --class windows --class os { true }
menuentry 'Memory test (memtest86+x64.efi)' --class memtest { true }
menuentry 'UEFI Firmware Settings' --class efi { true }"
fonts='loadfont $prefix/themes/vorn/dejavu_sans_14.pf2
loadfont $prefix/themes/vorn/dejavu_sans_16.pf2
loadfont $prefix/themes/vorn/dejavu_sans_mono_14.pf2'
printf '%s\n' "$fonts" 'set gfxmode=1024x768' 'terminal_output pixterm' 'set timeout=10' \
  "$entries" >"$work/text.cfg"
printf '%s\n' "$fonts" 'set gfxmode=1024x768' 'terminal_output pixterm' \
  'set theme=$prefix/themes/vorn/theme.txt' 'set timeout=10' "$entries" >"$work/theme.cfg"

mkdir -p "$work/b"
cp "$bld/vorn.efi" "$work/b/vorn.efi"
ln -s "$bld/x86_64-efi" "$work/b/x86_64-efi"
# shot NAME CONFIG: the runner on a disk with the theme and CONFIG as
# vorn.cfg; the screen when the menu first waits for a key.
shot() {
  local name=$1 cfg=$2 esp_off=$((2048 * 512))
  sh "$top/scripts/mkdisk.sh" "$work/$name.img" "$work/b" "$cfg=/EFI/korvel/vorn.cfg"
  mmd -i "$work/$name.img@@$esp_off" ::/EFI/korvel/themes
  mcopy -i "$work/$name.img@@$esp_off" -s "$bld/themes/vorn" ::/EFI/korvel/themes/
  mkdir -p "$work/$name"
  # No input: the first wait is the menu, fully drawn; the countdown then
  # runs out and the runner ends. Its status does not matter here.
  timeout 120 "$bld/vorn-emu" --timeout 30 --disk "$work/$name.img" --gop 1024x768 \
    --screenshot-on-idle "$work/$name/%d.png" "$bld/vorn.efi" </dev/null \
    >"$work/$name.out" 2>"$work/$name.err" || true
  if [ ! -f "$work/$name/1.png" ]; then
    echo "screenshots: $name: the runner took no screenshot" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
  "$python" - "$work/$name/1.png" "$out/$name.png" <<'PY'
import sys
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
img.quantize(colors=128, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).save(
    sys.argv[2], optimize=True)
PY
  echo "$out/$name.png: $(stat -c %s "$out/$name.png") bytes"
}
shot menu-text "$work/text.cfg"
shot menu-theme "$work/theme.cfg"
