#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the picture fixtures of the PNG and JPEG tests into OUTDIR: Pillow's
# PNG and JPEG writers for the common layouts, and a small PNG writer of our
# own (zlib from Python) for the layouts Pillow does not write (16-bit colour,
# 4-bit grey), for every row filter and for data split over several chunks.
import struct
import sys
import zlib

from PIL import Image

out = sys.argv[1]
W, H = 61, 37  # odd sizes: partial JPEG blocks and MCUs at the right and bottom


def sample(x, y, c):
    # Smooth gradients with some texture, different per channel.
    v = (x * 255 // (W - 1)) if c == 0 else (y * 255 // (H - 1)) if c == 1 else ((x + y) * 7) % 256
    return (v + ((x * 13 + y * 29 + c * 71) % 17)) % 256


def pixels(channels, depth):
    rows = []
    for y in range(H):
        row = []
        for x in range(W):
            for c in range(channels):
                v = sample(x, y, c)
                if depth == 16:
                    row.append(v * 257 ^ ((x * 31 + y) & 0xff))
                elif depth == 4:
                    row.append(v >> 4)
                else:
                    row.append(v)
        rows.append(row)
    return rows


def chunk(kind, data):
    c = struct.pack(">I", len(data)) + kind + data
    return c + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def write_png(name, color_type, depth, rows, filters=(0,), idat_parts=1, palette=None,
              interlace=0, ihdr=None, extra_raw=b"", cut_raw=0, zdata=None, plte_len=None,
              end=True):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    raw = bytearray()
    prev = None
    bpp = max(1, channels * depth // 8)
    for y, row in enumerate(rows):
        if depth == 16:
            line = b"".join(struct.pack(">H", v) for v in row)
        elif depth == 4:
            vals = list(row) + [0] * (len(row) % 2)
            line = bytes(vals[i] << 4 | vals[i + 1] for i in range(0, len(vals), 2))
        else:
            line = bytes(row)
        f = filters[y % len(filters)]
        up = prev if prev is not None else bytes(len(line))
        enc = bytearray()
        for i, v in enumerate(line):
            a = line[i - bpp] if i >= bpp else 0
            b = up[i]
            c = up[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][f] if f <= 4 else 0
            enc.append((v - pred) & 0xff)
        raw += bytes([f]) + enc
        prev = line
    raw = bytes(raw[:len(raw) - cut_raw]) + extra_raw
    z = zdata if zdata is not None else zlib.compress(bytes(raw), 9)
    data = b"\x89PNG\r\n\x1a\n"
    fields = ihdr or (W, H, depth, color_type, 0, 0, interlace)
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", *fields))
    data += chunk(b"tEXt", b"Comment\x00made for the picture tests")
    if palette:
        data += chunk(b"PLTE", bytes(palette))
    if plte_len is not None:
        data += chunk(b"PLTE", bytes(plte_len))
    step = (len(z) + idat_parts - 1) // idat_parts
    for i in range(0, len(z), step):
        data += chunk(b"IDAT", z[i:i + step])
    if end:
        data += chunk(b"IEND", b"")
    with open(f"{out}/{name}", "wb") as fh:
        fh.write(data)


def pillow_image(mode):
    img = Image.new("RGB", (W, H))
    img.putdata([tuple(sample(x, y, c) for c in range(3)) for y in range(H) for x in range(W)])
    if mode == "RGBA":
        img = img.convert("RGBA")
        img.putalpha(Image.linear_gradient("L").resize((W, H)))
    elif mode == "LA":
        img = img.convert("LA")
        img.putalpha(Image.linear_gradient("L").rotate(90).resize((W, H)))
    elif mode != "RGB":
        img = img.convert(mode)
    return img


# Pillow's PNG writer.
for mode, name in [("L", "grey8"), ("RGB", "rgb8"), ("RGBA", "rgba8"), ("LA", "greyalpha8")]:
    pillow_image(mode).save(f"{out}/{name}.png")
pillow_image("RGB").quantize(200).save(f"{out}/palette8.png")
pillow_image("RGB").quantize(16).save(f"{out}/palette4.png", bits=4)
g16 = Image.new("I;16", (W, H))
g16.putdata([sample(x, y, 0) * 257 ^ (x * 31 + y) & 0xffff for y in range(H) for x in range(W)])
g16.save(f"{out}/grey16.png")

# Our own writer: the layouts Pillow lacks, every filter, several IDAT chunks.
write_png("rgb16.png", 2, 16, pixels(3, 16))
write_png("rgba16.png", 6, 16, pixels(4, 16))
write_png("greyalpha16.png", 4, 16, pixels(2, 16))
write_png("grey4.png", 0, 4, pixels(1, 4), filters=(0, 1, 2, 3, 4))
write_png("rgb8-filters.png", 2, 8, pixels(3, 8), filters=(0, 1, 2, 3, 4), idat_parts=5)
write_png("rgba8-filters.png", 6, 8, pixels(4, 8), filters=(4, 3, 2, 1, 0), idat_parts=3)
pal = [(i * 37) % 256 for i in range(3 * 16)]
write_png("palette4-short.png", 3, 4, pixels(1, 4), filters=(1, 4), palette=pal[:3 * 12])
# Not read (the reader takes no interlaced files): must fail cleanly.
write_png("interlaced.png", 2, 8, pixels(3, 8), interlace=1)

# Pillow's JPEG writer (libjpeg): 4:4:4, 4:2:2, 4:2:0 and grey.
rgb = pillow_image("RGB")
rgb.save(f"{out}/yuv444.jpg", quality=92, subsampling=0)
rgb.save(f"{out}/yuv422.jpg", quality=92, subsampling=1)
rgb.save(f"{out}/yuv420.jpg", quality=92, subsampling=2)
rgb.save(f"{out}/yuv420-q50.jpeg", quality=50, subsampling=2)
pillow_image("L").save(f"{out}/grey.jpg", quality=92)
big = rgb.resize((W * 5, H * 5))
big.save(f"{out}/yuv420-large.jpg", quality=85, subsampling=2, optimize=True)
# Not baseline: must fail cleanly.
rgb.save(f"{out}/progressive.jpg", quality=90, progressive=True)

# Damaged PNG files, each with one fault (the test lists what each must say).
rows = pixels(3, 8)
def bad(name, **kw):
    write_png("bad-" + name + ".png", kw.pop("color_type", 2), kw.pop("depth", 8), rows, **kw)
bad("zero-width", ihdr=(0, H, 8, 2, 0, 0, 0))
bad("huge", ihdr=(0x7fffffff, 0x7fffffff, 8, 6, 0, 0, 0))
bad("large", ihdr=(60000, 60000, 8, 6, 0, 0, 0))
bad("color-type-5", ihdr=(W, H, 8, 5, 0, 0, 0))
bad("depth-2", ihdr=(W, H, 2, 0, 0, 0, 0))
bad("rgb-depth-4", ihdr=(W, H, 4, 2, 0, 0, 0))
bad("palette-depth-16", ihdr=(W, H, 16, 3, 0, 0, 0))
bad("compression-1", ihdr=(W, H, 8, 2, 1, 0, 0))
bad("filter-method-1", ihdr=(W, H, 8, 2, 0, 1, 0))
bad("filter-5", filters=(0, 5))
bad("extra-data", extra_raw=b"\0" * 100)
bad("short-data", cut_raw=50)
bad("zlib-method", zdata=b"\x79\x9c" + zlib.compress(b"x")[2:])
bad("zlib-dictionary", zdata=b"\x78\xbb" + zlib.compress(b"x")[2:])
bad("zlib-garbage", zdata=b"\x78\x9c\xff\xff\xff\xff" * 20)
bad("plte-length", plte_len=7)
bad("no-iend", end=False)

# Restart intervals (cjpeg of libjpeg-turbo-progs): every MCU row, and every
# 3 MCUs (intervals that end inside a row).
import shutil
import subprocess
if shutil.which("cjpeg"):
    rgb.save(f"{out}/source.ppm")
    for name, args in [("restart-rows.jpg", ["-restart", "1", "-sample", "2x2"]),
                       ("restart-3mcus.jpg", ["-restart", "3B", "-sample", "2x1"]),
                       ("restart-grey.jpg", ["-restart", "2B", "-grayscale"])]:
        subprocess.run(["cjpeg", "-quality", "90", *args, "-outfile", f"{out}/{name}",
                        f"{out}/source.ppm"], check=True)
