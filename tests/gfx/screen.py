#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks a screenshot (PNG) for what a user would see, one check a word
group; prints each failed check and exits 1 when any failed.

    screen.py FILE CHECK...
      is X Y RRGGBB          the pixel has exactly this colour
      isnt X Y RRGGBB        it has another colour
      some X Y W H RRGGBB    the rectangle holds at least one pixel of this colour
      none X Y W H RRGGBB    it holds none
      other X Y W H RRGGBB   it holds pixels of another colour (something is drawn)
      more FILE2 X Y W H RRGGBB
                             it holds more pixels of this colour than the same
                             rectangle of the screenshot FILE2
"""

import sys

from PIL import Image


def main():
    img = Image.open(sys.argv[1]).convert("RGB")
    px = img.load()
    args = sys.argv[2:]
    bad = 0

    def colour(t):
        return tuple(int(t[i:i + 2], 16) for i in (0, 2, 4))

    def pixels(x, y, w, h):
        for j in range(y, min(y + h, img.height)):
            for i in range(x, min(x + w, img.width)):
                yield px[i, j]

    while args:
        op = args.pop(0)
        if op in ("is", "isnt"):
            x, y, c = int(args[0]), int(args[1]), colour(args[2])
            del args[:3]
            got = px[x, y]
            ok = (got == c) == (op == "is")
            what = "%s %d %d %s (it is %02x%02x%02x)" % ((op, x, y, "%02x%02x%02x" % c) + got)
        elif op == "more":
            other = Image.open(args[0]).convert("RGB")
            x, y, w, h, c = [int(a) for a in args[1:5]] + [colour(args[5])]
            del args[:6]
            here = sum(1 for p in pixels(x, y, w, h) if p == c)
            opx = other.load()
            there = sum(1 for j in range(y, min(y + h, other.height))
                        for i in range(x, min(x + w, other.width)) if opx[i, j] == c)
            ok = here > there
            what = "more %d %d %d %d %02x%02x%02x (%d pixels, the other %d)" % (
                (x, y, w, h) + c + (here, there))
        else:
            x, y, w, h, c = [int(a) for a in args[:4]] + [colour(args[4])]
            del args[:5]
            if op == "some":
                ok = any(p == c for p in pixels(x, y, w, h))
            elif op == "none":
                ok = not any(p == c for p in pixels(x, y, w, h))
            else:
                ok = any(p != c for p in pixels(x, y, w, h))
            what = "%s %d %d %d %d %02x%02x%02x" % ((op, x, y, w, h) + c)
        if not ok:
            print("%s: failed: %s" % (sys.argv[1], what))
            bad += 1
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
