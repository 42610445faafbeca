# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks screenshots against what videotest draws, pixel by pixel.

Arguments: triples of FILE KIND WIDTH HEIGHT, where KIND is "black" or
"picture". The picture: the console colour I as a bar across I/16 of the
width in the top quarter, below it a grey ramp an eighth high, a white frame
one pixel wide, console blue elsewhere, and a red square of half opacity, a
quarter of the height on each side, centred at the middle of the width from
the middle of the height down.
"""
import sys

from PIL import Image

CONSOLE = [0x000000, 0x0000A8, 0x00A800, 0x00A8A8, 0xA80000, 0xA800A8, 0xA85400, 0xA8A8A8,
           0x545454, 0x5454FE, 0x54FE54, 0x54FEFE, 0xFE5454, 0xFE54FE, 0xFEFE54, 0xFEFEFE]


def rgb(v):
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


def mix(bg, fg, a):
    return (fg * a + bg * (255 - a)) // 255


def expected(w, h, x, y):
    if x in (0, w - 1) or y in (0, h - 1):
        return (255, 255, 255)
    side = h // 4
    sx, sy = w // 2 - side // 2, h // 2
    if sx <= x < sx + side and sy <= y < sy + side:
        bg = rgb(CONSOLE[1])
        return (mix(bg[0], 255, 128), mix(bg[1], 0, 128), mix(bg[2], 0, 128))
    if y < h // 4:
        for i in range(16):
            if i * w // 16 <= x < (i + 1) * w // 16:
                return rgb(CONSOLE[i])
    if h // 4 <= y < h // 4 + h // 8:
        v = x * 255 // (w - 1)
        return (v, v, v)
    return rgb(CONSOLE[1])


def check(path, kind, w, h):
    im = Image.open(path).convert("RGB")
    if im.size != (w, h):
        print(f"{path}: {im.size[0]}x{im.size[1]}, expected {w}x{h}")
        return False
    px = im.load()
    bad = 0
    for y in range(h):
        for x in range(w):
            want = (0, 0, 0) if kind == "black" else expected(w, h, x, y)
            if px[x, y] != want:
                if bad < 5:
                    print(f"{path}: pixel {x},{y} is {px[x, y]}, expected {want}")
                bad += 1
    if bad:
        print(f"{path}: {bad} pixels differ")
    return bad == 0


def main():
    args = sys.argv[1:]
    ok = True
    for i in range(0, len(args), 4):
        path, kind, w, h = args[i], args[i + 1], int(args[i + 2]), int(args[i + 3])
        ok = check(path, kind, w, h) and ok
    sys.exit(0 if ok else 1)


main()
