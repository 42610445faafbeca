#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fonts made by vorn-mkfont, loaded by the font module file as built on the
# hosted runner: loadfont by name under the prefix and by path, stopping at
# the first file that fails, a file that is no font, lsfonts; and the picture
# modules load beside it.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-font-test
export MTOOLS_SKIP_CHECK=1

mk=$build/vorn-mkfont
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
unifont=/usr/share/fonts/opentype/unifont/unifont.otf
for f in "$dejavu" "$unifont"; do
  [ -r "$f" ] || { echo "SKIP: $f is not installed"; exit 0; }
done
for m in font png jpeg imgscale colornames bitmap; do
  grep -qx "$m" "$build/x86_64-efi/modules.lst" || fail "$m is not in the image's module list"
done

"$mk" -s 16 -r 0x20-0x7e,0x400-0x4ff -n "Unifont Test" -o "$work/unicode.pf2" "$unifont"
"$mk" -s 14 -b -r 0x20-0x7e -n "DejaVu Test Bold" -o "$work/dejavu.pf2" "$dejavu"
echo "not a font" >"$work/bad.pf2"

cat >"$work/vorn.cfg" <<'CFG'
loadfont unicode
echo "by name status $?"
loadfont /boot/dejavu.pf2 /boot/missing.pf2 /boot/bad.pf2
echo "missing status $?"
loadfont /boot/bad.pf2
echo "bad status $?"
lsfonts
insmod png
insmod jpeg
insmod imgscale
insmod colornames
echo "picture modules status $?"
exit 0
CFG
make_esp "$work/disk.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg" \
  "$work/unicode.pf2=/EFI/korvel/fonts/unicode.pf2" "$work/dejavu.pf2=/boot/dejavu.pf2" \
  "$work/bad.pf2=/boot/bad.pf2"
emu_run run --disk "$work/disk.img"
expect_status run 0
expect_lines "$work/run.out" "by name status 0" "missing status 5" "bad status 23" \
  "Loaded fonts:" "DejaVu Test Bold" "Unifont Test" "picture modules status 0"
# lsfonts lists newest first; the file that failed is not listed.
order=$(sed -n '/^Loaded fonts:$/,/^picture/p' "$work/run.out" | sed -n '2,3p' | tr '\n' '|')
[ "$order" = "DejaVu Test Bold|Unifont Test|" ] || fail "lsfonts lists \`$order'"
grep -qF "font file format error: 1st section must be FILE" "$work/run.out" ||
  fail "no message for the file that is no font"
[ "$failures" -eq 0 ] || { echo "the output:" >&2; cat "$work/run.out" >&2; }
finish "font"
