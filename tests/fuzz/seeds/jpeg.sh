#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Baseline JPEG files (4:4:4, 4:2:2, 4:2:0, grey, restart intervals) and a
# progressive one, from Pillow and cjpeg.
set -eu
out=$1
/usr/bin/python3 -c 'import PIL' 2>/dev/null || exit 0
tmp=$out/all.tmp
mkdir -p "$tmp"
/usr/bin/python3 "$VORN_SOURCE_DIR/tests/image/mkpictures.py" "$tmp"
mv "$tmp"/*.jpg "$tmp"/*.jpeg "$out"/
rm -rf "$tmp"
