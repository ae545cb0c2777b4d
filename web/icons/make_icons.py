#!/usr/bin/python3
"""Draws the site's four icon images into web/static.

The motif: an orange five-pointed star on a near-black square; the three larger images frame
the square with a teal bevel, lit from the top left, so that it seems to stand out of the page.

    favicon.ico           Windows icon, one 32 x 32 image, 16 colours (4 bits per pixel)
    apple-touch-icon.png  PNG, 8-bit RGB, 180 x 180
    tile.png              PNG, 8-bit palette, 558 x 558
    tile-wide.png         PNG, 8-bit palette, 558 x 270

Only the standard library is used, and the output depends on nothing but this file (and zlib's
compression), so running it again gives the same bytes. Usage: make_icons.py [OUTPUT_DIR]
"""

import math
import os
import struct
import sys
import zlib

FACE = (22, 22, 24)          # the near-black square
STAR = (247, 147, 30)        # orange
LIGHT = (95, 214, 204)       # teal, the lit top edge
MIDDLE = (32, 160, 150)      # teal, the left and right edges
DARK = (10, 92, 86)          # teal, the bottom edge in shadow

LEVELS = 16                  # coverage steps; keeps the palette images within 256 colours
SUBROWS = 8                  # sample rows per pixel row; across a row coverage is exact


def star(cx, cy, outer):
    """The ten corners of an upright five-pointed star."""
    inner = outer * math.sin(math.radians(18)) / math.sin(math.radians(54))
    points = []
    for i in range(10):
        radius = outer if i % 2 == 0 else inner
        angle = math.radians(-90 + 36 * i)
        points.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    return points


def coverage(polygon, width, height):
    """Fraction of each pixel inside the polygon (even-odd rule), as rows of floats."""
    rows = [[0.0] * width for _ in range(height)]
    edges = list(zip(polygon, polygon[1:] + polygon[:1]))
    for y in range(height):
        row = rows[y]
        for sub in range(SUBROWS):
            sy = y + (sub + 0.5) / SUBROWS
            xs = []
            for (x0, y0), (x1, y1) in edges:
                if (y0 <= sy < y1) or (y1 <= sy < y0):
                    xs.append(x0 + (sy - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for left, right in zip(xs[0::2], xs[1::2]):
                left, right = max(left, 0.0), min(right, float(width))
                first, last = int(left), min(int(math.ceil(right)), width)
                for x in range(first, last):
                    span = min(right, x + 1) - max(left, x)
                    if span > 0:
                        row[x] += span / SUBROWS
    return rows


def paint(width, height, layers):
    """Composes (polygon, colour) layers over the face colour, as rows of RGB tuples."""
    image = [[FACE] * width for _ in range(height)]
    for polygon, colour in layers:
        cover = coverage(polygon, width, height)
        for y in range(height):
            for x in range(width):
                level = round(min(cover[y][x], 1.0) * (LEVELS - 1))
                if level:
                    base = image[y][x]
                    image[y][x] = tuple(
                        round(b + (c - b) * level / (LEVELS - 1)) for b, c in zip(base, colour))
    return image


def bevel(width, height, edge):
    """The four trapezoids of a frame `edge` pixels wide around the whole image."""
    w, h, e = float(width), float(height), float(edge)
    return [
        ([(0, 0), (w, 0), (w - e, e), (e, e)], LIGHT),
        ([(0, 0), (e, e), (e, h - e), (0, h)], MIDDLE),
        ([(w, 0), (w, h), (w - e, h - e), (w - e, e)], MIDDLE),
        ([(0, h), (e, h - e), (w - e, h - e), (w, h)], DARK),
    ]


def icon(width, height, framed):
    edge = round(min(width, height) * 0.06) if framed else 0
    face = min(width, height) - 2 * edge
    layers = bevel(width, height, edge) if framed else []
    layers.append((star(width / 2, height / 2 + face * 0.04, face * 0.42), STAR))
    return paint(width, height, layers)


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def filtered(rows, bpp):
    """Each scan line with the filter that gives the smallest sum of absolute differences."""
    out = bytearray()
    previous = bytes(len(rows[0]))
    for line in rows:
        candidates = []
        for kind in range(5):
            f = bytearray()
            for i, value in enumerate(line):
                a = line[i - bpp] if i >= bpp else 0
                b = previous[i]
                c = previous[i - bpp] if i >= bpp else 0
                predictor = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
                f.append((value - predictor) & 0xFF)
            candidates.append((sum(v if v < 128 else 256 - v for v in f), kind, f))
        _, kind, f = min(candidates, key=lambda item: item[:2])
        out.append(kind)
        out += f
        previous = line
    return bytes(out)


def png_rgb(image):
    height, width = len(image), len(image[0])
    rows = [bytes(v for pixel in row for v in pixel) for row in image]
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(filtered(rows, 3), 9)) + chunk(b"IEND", b""))


def png_palette(image):
    height, width = len(image), len(image[0])
    palette = {}
    for row in image:
        for pixel in row:
            palette.setdefault(pixel, len(palette))
    if len(palette) > 256:
        raise SystemExit(f"{len(palette)} colours do not fit a palette image")
    rows = [bytes(palette[pixel] for pixel in row) for row in image]
    header = struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)
    plte = bytes(v for colour in palette for v in colour)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", plte) +
            chunk(b"IDAT", zlib.compress(filtered(rows, 1), 9)) + chunk(b"IEND", b""))


def ico_16_colours(image):
    """A one-image icon file holding a 4-bit bitmap and an all-opaque mask."""
    height, width = len(image), len(image[0])
    palette = {}
    for row in image:
        for pixel in row:
            palette.setdefault(pixel, len(palette))
    if len(palette) > 16:
        raise SystemExit(f"{len(palette)} colours do not fit a 16-colour icon")
    colours = list(palette) + [(0, 0, 0)] * (16 - len(palette))
    pixels = bytearray()
    for row in reversed(image):                      # bitmaps are stored bottom-up
        indices = [palette[pixel] for pixel in row]
        line = bytes((hi << 4) | lo for hi, lo in zip(indices[0::2], indices[1::2]))
        pixels += line + bytes(-len(line) % 4)
    mask_line = (width + 31) // 32 * 4
    mask = bytes(mask_line * height)
    info = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 4, 0,
                       len(pixels) + len(mask), 0, 0, 16, 0)
    table = bytes(v for r, g, b in colours for v in (b, g, r, 0))
    body = info + table + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHII", width % 256, height % 256, 16, 0, 1, 4, len(body), 6 + 16)
    return directory + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "static")
    outputs = {
        "favicon.ico": ico_16_colours(icon(32, 32, framed=False)),
        "apple-touch-icon.png": png_rgb(icon(180, 180, framed=True)),
        "tile.png": png_palette(icon(558, 558, framed=True)),
        "tile-wide.png": png_palette(icon(558, 270, framed=True)),
    }
    for name, data in outputs.items():
        with open(os.path.join(target, name), "wb") as out:
            out.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
