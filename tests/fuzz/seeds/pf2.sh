#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# PF2 fonts made by vorn-mkfont: DejaVu Sans with Latin letters and combining
# marks, bold, and Unifont with characters past U+FFFF, all small.
set -eu
out=$1
mk=$VORN_BUILD_DIR/vorn-mkfont
[ -x "$mk" ] || exit 0
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
unifont=/usr/share/fonts/opentype/unifont/unifont.otf
if [ -r "$dejavu" ]; then
  "$mk" -s 12 -r 0x20-0x7e,0x131,0x300-0x316 -o "$out/dejavu12.pf2" "$dejavu"
  "$mk" -s 9 -b -r 0x41-0x5a -o "$out/dejavu9-bold.pf2" "$dejavu"
fi
if [ -r "$unifont" ]; then
  "$mk" -s 16 -r 0x41-0x50,0x628,0xfe91,0x1f600-0x1f603 -o "$out/unifont.pf2" "$unifont"
fi
