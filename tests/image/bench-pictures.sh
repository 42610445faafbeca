#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Decoding speed of 1920x1080 pictures (a background's size) against libpng
# and libjpeg: makes an RGB and an RGBA PNG and a 4:2:0 and a 4:4:4 JPEG with
# Pillow and runs picture_bench on them.
#   tests/image/bench-pictures.sh [BUILD]    (a build configured without sanitizers)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
bld=${1:-$top/build}
ninja -C "$bld" picture_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$tmp" <<'PY'
import random, sys
from PIL import Image, ImageDraw, ImageFilter
out = sys.argv[1]
random.seed(7)
img = Image.linear_gradient("L").resize((1920, 1080)).convert("RGB")
d = ImageDraw.Draw(img)
for _ in range(400):
    x, y = random.randrange(1920), random.randrange(1080)
    r = random.randrange(10, 120)
    d.ellipse((x - r, y - r, x + r, y + r), fill=tuple(random.randrange(256) for _ in range(3)))
img = img.filter(ImageFilter.GaussianBlur(2))
img.save(f"{out}/background-rgb.png")
rgba = img.convert("RGBA")
rgba.putalpha(Image.linear_gradient("L").resize((1920, 1080)))
rgba.save(f"{out}/background-rgba.png")
img.save(f"{out}/background-420.jpg", quality=90, subsampling=2)
img.save(f"{out}/background-444.jpg", quality=90, subsampling=0)
PY
VORN_SOURCE_DIR=$top "$bld/picture_bench" -n 5 "$tmp"/background-rgb.png "$tmp"/background-rgba.png \
  "$tmp"/background-420.jpg "$tmp"/background-444.jpg
