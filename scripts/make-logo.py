#!/usr/bin/env python3
"""Draws the application logo: a 2000x2000 RGBA PNG of a key on a rounded
badge, with three seat markers above the key's shaft (two taken, one free).

Only the standard library is used. Shapes are signed distance functions; each
pixel's coverage is taken from its distance to the shape's edge, which gives
anti-aliased edges with one sample per pixel. Flat colours keep the file small.

Usage: scripts/make-logo.py [OUTPUT]   (default: license-server/src/gui/logo.png)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 2000

NAVY = (27, 47, 75)
NAVY_LIGHT = (46, 77, 117)
GOLD = (244, 180, 58)
TEAL = (79, 209, 197)


def rounded_box(cx, cy, hx, hy, r):
    """Signed distance to an axis-aligned box centred on (cx, cy) with
    half-sizes hx, hy and corner radius r; negative inside."""

    def sdf(x, y):
        qx = abs(x - cx) - (hx - r)
        qy = abs(y - cy) - (hy - r)
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        inside = min(max(qx, qy), 0.0)
        return outside + inside - r

    return sdf, (cx - hx - 1, cy - hy - 1, cx + hx + 1, cy + hy + 1)


def ring(cx, cy, r_outer, r_inner):
    mid = (r_outer + r_inner) / 2.0
    half = (r_outer - r_inner) / 2.0

    def sdf(x, y):
        return abs(math.hypot(x - cx, y - cy) - mid) - half

    return sdf, (cx - r_outer - 1, cy - r_outer - 1, cx + r_outer + 1, cy + r_outer + 1)


def outline(shape, width):
    """The band of the given width centred on a shape's edge."""
    sdf, (x0, y0, x1, y1) = shape
    w = width / 2.0

    def band(x, y):
        return abs(sdf(x, y)) - w

    return band, (x0 - w, y0 - w, x1 + w, y1 + w)


def union(*shapes):
    sdfs = [s[0] for s in shapes]

    def sdf(x, y):
        return min(f(x, y) for f in sdfs)

    x0 = min(s[1][0] for s in shapes)
    y0 = min(s[1][1] for s in shapes)
    x1 = max(s[1][2] for s in shapes)
    y1 = max(s[1][3] for s in shapes)
    return sdf, (x0, y0, x1, y1)


def paint(pixels, shape, colour):
    """Composites an opaque colour over the canvas through the shape's coverage."""
    sdf, (bx0, by0, bx1, by1) = shape
    r, g, b = colour
    for y in range(max(0, int(by0)), min(SIZE, int(math.ceil(by1)) + 1)):
        row = y * SIZE * 4
        py = y + 0.5
        for x in range(max(0, int(bx0)), min(SIZE, int(math.ceil(bx1)) + 1)):
            cover = 0.5 - sdf(x + 0.5, py)
            if cover <= 0.0:
                continue
            i = row + x * 4
            if cover >= 1.0:
                pixels[i:i + 4] = bytes((r, g, b, 255))
                continue
            da = pixels[i + 3] / 255.0
            oa = cover + da * (1.0 - cover)
            k = da * (1.0 - cover)
            pixels[i] = round((r * cover + pixels[i] * k) / oa)
            pixels[i + 1] = round((g * cover + pixels[i + 1] * k) / oa)
            pixels[i + 2] = round((b * cover + pixels[i + 2] * k) / oa)
            pixels[i + 3] = round(oa * 255.0)


def draw():
    pixels = bytearray(SIZE * SIZE * 4)
    c = SIZE / 2.0

    # The badge and a thin inner frame.
    paint(pixels, rounded_box(c, c, 940, 940, 380), NAVY)
    paint(pixels, outline(rounded_box(c, c, 830, 830, 300), 36), NAVY_LIGHT)

    # The key: a ring for the bow, a shaft and two teeth.
    key_y = 1120
    bow = ring(640, key_y, 330, 150)
    shaft = rounded_box(1270, key_y, 350, 85, 40)
    tooth_a = rounded_box(1380, key_y + 150, 55, 150, 28)
    tooth_b = rounded_box(1545, key_y + 120, 75, 120, 28)
    paint(pixels, union(bow, shaft, tooth_a, tooth_b), GOLD)

    # Three seats above the shaft: two filled (taken), one outlined (free).
    seat_y = 640
    for i, sx in enumerate((1020, 1280, 1540)):
        seat = rounded_box(sx, seat_y, 95, 95, 34)
        if i < 2:
            paint(pixels, seat, TEAL)
        else:
            paint(pixels, outline(rounded_box(sx, seat_y, 80, 80, 26), 30), TEAL)
    return pixels


def write_png(path, pixels):
    stride = SIZE * 4
    raw = bytearray()
    for y in range(SIZE):
        row = pixels[y * stride:(y + 1) * stride]
        # Filter 1 (Sub): flat runs become zeros, which deflate squeezes well.
        sub = bytearray(stride)
        sub[0:4] = row[0:4]
        for i in range(4, stride):
            sub[i] = (row[i] - row[i - 4]) & 0xFF
        raw.append(1)
        raw += sub

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(
        b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "license-server", "src", "gui", "logo.png")
    write_png(out, draw())
    print(f"wrote {out} ({os.path.getsize(out)} bytes)")


if __name__ == "__main__":
    main()
