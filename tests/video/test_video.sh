#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The firmware GOP adapter on the hosted runner's simulated screen: videoinfo
# lists the modes and the EDID's preferred one, videotest switches modes and
# draws its picture, and the screenshots (taken while the boot loader waits
# for a key, and at the end) show that picture pixel for pixel, in every
# pixel layout of the screen, blit-only included; without a mode list,
# videotest takes gfxmode; and the same through UGA Draw.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-video-test
here=$(cd "$(dirname "$0")" && pwd)
# Debian's interpreter, which has Pillow.
py=/usr/bin/python3

# Only the modules this test needs, so that the image is what is tested.
"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$build/x86_64-efi" gopvideo ugavideo videoinfo \
  videotest echo

for format in bgr rgb bitmask blt-only; do
  status=0
  printf 'videoinfo\nvideotest 800x600\n\nvideotest 0x280x0x1e0\n\nvideotest 640x480x16\nvideoinfo 800x600\n' |
    timeout 120 "$emu" --timeout 100 --gop 1024x768,800x600,640x480 --gop-format "$format" \
      --gop-edid 1024x768 --screenshot-on-idle "$work/$format-%d.png" \
      --screenshot "$work/$format-end.png" "$work/vorn.efi" >"$work/$format.raw" \
      2>"$work/$format.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$format.raw" | tr -d '\r' >"$work/$format.out"
  expect_status "$format" 3  # the input ends
  for line in "Adapter \`EFI GOP driver':" "  preferred mode (EDID): 1024x768" \
    "No video mode is active (text mode)."; do
    grep -qxF -- "$line" "$work/$format.out" || fail "$format: no line \`$line'"
  done
  # No 16-bit mode on this screen.
  grep -q '^error: .*no suitable video mode found\.$' "$work/$format.out" ||
    fail "$format: a missing depth is not an error"
  depth=32
  case $format in
    bgr) layout="BGRA8888 mask 8/8/8/8 pos 16/8/0/24" ;;
    rgb) layout="RGBA8888 mask 8/8/8/8 pos 0/8/16/24" ;;
    bitmask) layout="RGB mask 10/10/10/0 pos 20/10/0/0" depth=30 ;;
    blt-only) layout="BGRA8888 mask 8/8/8/8 pos 16/8/0/24" ;;
  esac
  for mode in "0: 1024x768x$depth" "1: 800x600x$depth" "2: 640x480x$depth"; do
    grep -qF -- "  mode $mode $layout" "$work/$format.out" ||
      fail "$format: mode $mode is not listed as $layout"
  done
  [ "$(grep -c '  mode ' "$work/$format.out")" -eq 4 ] ||
    fail "$format: videoinfo 800x600 should list one mode"
  # The screens in order: black at start, the picture at 800x600, at 640x480.
  "$py" "$here/check_screens.py" "$work/$format-1.png" black 1024 768 \
    "$work/$format-2.png" picture 800 600 "$work/$format-3.png" picture 640 480 \
    "$work/$format-end.png" picture 640 480 || fail "$format: the screens differ"
  [ ! -e "$work/$format-4.png" ] || fail "$format: a screen that did not change was taken again"
done

# Without a mode list videotest takes gfxmode, then the adapter's own choice.
status=0
printf 'set gfxmode=640x480\nvideotest\n\n' |
  timeout 120 "$emu" --timeout 100 --gop 1024x768,640x480 --screenshot "$work/gfxmode.png" \
    "$work/vorn.efi" >"$work/gfxmode.out" 2>"$work/gfxmode.err" || status=$?
expect_status gfxmode 3
"$py" "$here/check_screens.py" "$work/gfxmode.png" picture 640 480 ||
  fail "gfxmode: videotest did not draw in the mode gfxmode names"

# The older UGA Draw protocol: no frame buffer, one mode shown, SetMode by size.
status=0
printf 'videoinfo\nvideotest 640x480\n\n' |
  timeout 120 "$emu" --timeout 100 --uga --gop 800x600,640x480 --screenshot "$work/uga.png" \
    "$work/vorn.efi" >"$work/uga.raw" 2>"$work/uga.err" || status=$?
tr -d '\r' <"$work/uga.raw" >"$work/uga.out"
expect_status uga 3
grep -qxF "Adapter \`EFI UGA driver':" "$work/uga.out" || fail "uga: no UGA adapter"
grep -qF "  mode 0: 800x600x32 BGRA8888" "$work/uga.out" || fail "uga: the current mode is not listed"
"$py" "$here/check_screens.py" "$work/uga.png" picture 640 480 ||
  fail "uga: the screen is not the picture"

finish video
