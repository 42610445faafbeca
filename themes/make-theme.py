#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the pictures of the default theme: the desktop background, the logo,
the nine-part boxes of the menu, the selection, the terminal and the scroll
bar, and one icon per common entry class. Everything is drawn here from
shapes and gradients, so the build makes the theme from nothing but this
script.

    make-theme.py OUTDIR
"""

import math
import os
import sys

from PIL import Image, ImageDraw, ImageFilter

W, H = 1280, 800  # the background; the menu scales it to the screen


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def background(path):
    top, bottom = (14, 22, 42), (28, 48, 82)
    img = Image.new("RGB", (W, H))
    px = img.load()
    for y in range(H):
        row = lerp(top, bottom, y / (H - 1))
        for x in range(W):
            px[x, y] = row
    # Soft light arcs across the lower part.
    glow = Image.new("L", (W, H), 0)
    d = ImageDraw.Draw(glow)
    for i, r in enumerate((900, 1000, 1100)):
        d.ellipse((W // 2 - r, H - 120 - r // 4, W // 2 + r, H + r), outline=40 - i * 10,
                  width=3)
    glow = glow.filter(ImageFilter.GaussianBlur(6))
    light = Image.new("RGB", (W, H), (120, 170, 240))
    img = Image.composite(light, img, glow)
    img.save(path, optimize=True)


def logo(path):
    w, h = 480, 96
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    # A stylised "v" of two strokes and a ring: the project's own mark.
    cx, cy = h // 2, h // 2
    d.ellipse((cx - 40, cy - 40, cx + 40, cy + 40), outline=(79, 143, 216, 255), width=6)
    d.line((cx - 22, cy - 18, cx, cy + 22), fill=(230, 236, 248, 255), width=8)
    d.line((cx, cy + 22, cx + 22, cy - 18), fill=(230, 236, 248, 255), width=8)
    # Bars standing for the name, so the logo needs no font.
    for i, bw in enumerate((300, 220)):
        y = 26 + i * 30
        d.rounded_rectangle((110, y, 110 + bw, y + 14), radius=7,
                            fill=(200, 210, 230, 255 - i * 90))
    img.save(path, optimize=True)


def nine_parts(outdir, stem, size, corner, fill, edge, radius):
    """A rounded box cut into nw, n, ne, e, se, s, sw, w, c pictures."""
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((0, 0, size - 1, size - 1), radius=radius, fill=fill, outline=edge,
                        width=2 if edge else 0)
    c, s = corner, size
    boxes = {
        "nw": (0, 0, c, c), "n": (c, 0, s - c, c), "ne": (s - c, 0, s, c),
        "e": (s - c, c, s, s - c), "se": (s - c, s - c, s, s), "s": (c, s - c, s - c, s),
        "sw": (0, s - c, c, s), "w": (0, c, c, s - c), "c": (c, c, s - c, s - c),
    }
    for name, box in boxes.items():
        img.crop(box).save(os.path.join(outdir, "%s%s.png" % (stem, name)), optimize=True)


def icon(path, draw):
    n = 64
    img = Image.new("RGBA", (n * 4, n * 4), (0, 0, 0, 0))  # drawn large, then reduced
    draw(ImageDraw.Draw(img), n * 4)
    img.resize((n, n), Image.LANCZOS).save(path, optimize=True)


def disc(d, s, colour):
    d.ellipse((s * 0.06, s * 0.06, s * 0.94, s * 0.94), fill=colour)


def spiral(colour):
    def draw(d, s):
        disc(d, s, (245, 245, 245, 255))
        c = s / 2
        pts = []
        for i in range(200):
            t = i / 199 * 3.2 * math.pi
            r = s * 0.05 + s * 0.33 * i / 199
            pts.append((c + r * math.cos(t), c + r * math.sin(t)))
        d.line(pts, fill=colour, width=int(s * 0.07), joint="curve")
    return draw


def ring_of_dots(colour):
    def draw(d, s):
        disc(d, s, colour)
        c = s / 2
        d.ellipse((c - s * 0.24, c - s * 0.24, c + s * 0.24, c + s * 0.24),
                  outline=(255, 255, 255, 255), width=int(s * 0.06))
        for k in range(3):
            a = -math.pi / 2 + k * 2 * math.pi / 3
            x, y = c + s * 0.3 * math.cos(a), c + s * 0.3 * math.sin(a)
            r = s * 0.08
            d.ellipse((x - r, y - r, x + r, y + r), fill=(255, 255, 255, 255), outline=colour,
                      width=int(s * 0.03))
    return draw


def hook(colour):
    def draw(d, s):
        disc(d, s, colour)
        w = int(s * 0.09)
        d.arc((s * 0.38, s * 0.2, s * 0.7, s * 0.52), 180, 360, fill=(255, 255, 255, 255), width=w)
        d.line((s * 0.38 + w / 2, s * 0.36, s * 0.38 + w / 2, s * 0.8), fill=(255, 255, 255, 255),
               width=w)
        d.line((s * 0.24, s * 0.52, s * 0.6, s * 0.52), fill=(255, 255, 255, 255), width=w)
    return draw


def peak(colour):
    def draw(d, s):
        d.polygon([(s * 0.5, s * 0.06), (s * 0.94, s * 0.92), (s * 0.5, s * 0.7),
                   (s * 0.06, s * 0.92)], fill=colour)
    return draw


def panes(colour):
    def draw(d, s):
        g = s * 0.04
        for i in range(2):
            for j in range(2):
                x0, y0 = s * 0.1 + i * (s * 0.4 + g), s * 0.1 + j * (s * 0.4 + g)
                d.rectangle((x0, y0, x0 + s * 0.38, y0 + s * 0.38), fill=colour)
    return draw


def penguin(d, s):
    d.ellipse((s * 0.2, s * 0.08, s * 0.8, s * 0.95), fill=(30, 30, 34, 255))
    d.ellipse((s * 0.3, s * 0.35, s * 0.7, s * 0.9), fill=(245, 245, 245, 255))
    for x in (0.4, 0.6):
        d.ellipse((s * (x - 0.05), s * 0.2, s * (x + 0.05), s * 0.3), fill=(255, 255, 255, 255))
    d.polygon([(s * 0.42, s * 0.33), (s * 0.58, s * 0.33), (s * 0.5, s * 0.42)],
              fill=(240, 180, 30, 255))


def monitor(d, s):
    d.rounded_rectangle((s * 0.08, s * 0.14, s * 0.92, s * 0.72), radius=int(s * 0.05),
                        fill=(150, 160, 180, 255))
    d.rectangle((s * 0.14, s * 0.2, s * 0.86, s * 0.66), fill=(40, 70, 120, 255))
    d.rectangle((s * 0.44, s * 0.72, s * 0.56, s * 0.84), fill=(150, 160, 180, 255))
    d.rectangle((s * 0.3, s * 0.84, s * 0.7, s * 0.9), fill=(150, 160, 180, 255))


def lifebuoy(d, s):
    disc(d, s, (235, 80, 60, 255))
    c = s / 2
    d.ellipse((c - s * 0.2, c - s * 0.2, c + s * 0.2, c + s * 0.2), fill=(0, 0, 0, 0))
    for a in (45, 135, 225, 315):
        d.pieslice((s * 0.06, s * 0.06, s * 0.94, s * 0.94), a - 15, a + 15,
                   fill=(250, 250, 250, 255))
    d.ellipse((c - s * 0.2, c - s * 0.2, c + s * 0.2, c + s * 0.2), fill=(0, 0, 0, 0))


def chip(d, s):
    d.rectangle((s * 0.22, s * 0.22, s * 0.78, s * 0.78), fill=(60, 160, 90, 255))
    for k in range(5):
        t = s * (0.28 + k * 0.11)
        for a, b in (((t, s * 0.1), (t, s * 0.22)), ((t, s * 0.78), (t, s * 0.9)),
                     ((s * 0.1, t), (s * 0.22, t)), ((s * 0.78, t), (s * 0.9, t))):
            d.line((a, b), fill=(200, 200, 200, 255), width=int(s * 0.04))


def gear(d, s):
    c = s / 2
    for k in range(8):
        a = k * math.pi / 4
        d.line((c, c, c + s * 0.42 * math.cos(a), c + s * 0.42 * math.sin(a)),
               fill=(170, 180, 200, 255), width=int(s * 0.14))
    d.ellipse((c - s * 0.3, c - s * 0.3, c + s * 0.3, c + s * 0.3), fill=(170, 180, 200, 255))
    d.ellipse((c - s * 0.12, c - s * 0.12, c + s * 0.12, c + s * 0.12), fill=(0, 0, 0, 0))


ICONS = {
    "debian": spiral((200, 20, 70, 255)),
    "ubuntu": ring_of_dots((225, 90, 30, 255)),
    "fedora": hook((40, 80, 150, 255)),
    "arch": peak((20, 145, 210, 255)),
    "windows": panes((30, 140, 220, 255)),
    "linux": penguin,
    "gnu-linux": penguin,
    "os": monitor,
    "recovery": lifebuoy,
    "memtest": chip,
    "efi": gear,
}


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "icons"), exist_ok=True)
    background(os.path.join(out, "background.png"))
    logo(os.path.join(out, "logo.png"))
    nine_parts(out, "menu_", 48, 16, (10, 16, 32, 200), (70, 95, 140, 255), 14)
    nine_parts(out, "select_", 24, 8, (60, 110, 190, 230), None, 8)
    # Unselected items: invisible, with the selection's pads, so titles stay put.
    nine_parts(out, "item_", 24, 8, (0, 0, 0, 0), None, 8)
    nine_parts(out, "terminal_", 24, 8, (0, 0, 0, 220), (70, 95, 140, 255), 6)
    nine_parts(out, "scroll_frame_", 12, 4, (20, 30, 55, 255), None, 4)
    nine_parts(out, "scroll_thumb_", 12, 4, (110, 150, 210, 255), None, 4)
    for name, draw in ICONS.items():
        icon(os.path.join(out, "icons", name + ".png"), draw)


if __name__ == "__main__":
    main()
