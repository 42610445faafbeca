#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# PNG files of every colour type and depth the reader takes, all row filters,
# several IDAT chunks, and the damaged ones of the unit tests (Pillow and the
# fixture script's own writer).
set -eu
out=$1
/usr/bin/python3 -c 'import PIL' 2>/dev/null || exit 0
tmp=$out/all.tmp
mkdir -p "$tmp"
/usr/bin/python3 "$VORN_SOURCE_DIR/tests/image/mkpictures.py" "$tmp"
mv "$tmp"/*.png "$out"/
rm -rf "$tmp"
