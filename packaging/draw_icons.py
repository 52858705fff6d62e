#!/usr/bin/env python3
"""Draws the application icon into a hicolor theme tree: OUT/<N>x<N>/apps/<NAME>.png.

The design is the program's own window icon (config/context.cpp), laid out on a 32-unit grid and
scaled: at 32 pixels the result is that icon pixel for pixel, and at the larger sizes, which are
whole multiples of 32, the bars stay on pixel edges so only the rounded corners are blended.
"""

import os
import struct
import sys
import zlib

SIZES = (32, 128, 256)
SLATE = (0x1C, 0x24, 0x2C)
GREEN = (0x3E, 0xCF, 0x93)
GRID = 32
LOW, HIGH, RADIUS = 2.0, 30.0, 6.0  # the rounded square, with a two-unit transparent margin
BARS = ((8, 24, 11, 15), (8, 18, 18, 22))  # x from, x to, y from, y to: a long bar, a short one
SAMPLES = 4  # per axis and pixel, so sixteen coverage levels as in the window icon


def in_square(u, v):
    if not (LOW <= u < HIGH and LOW <= v < HIGH):
        return False
    cu = min(max(u, LOW + RADIUS), HIGH - RADIUS)
    cv = min(max(v, LOW + RADIUS), HIGH - RADIUS)
    return (u - cu) ** 2 + (v - cv) ** 2 <= RADIUS * RADIUS


def on_bar(u, v):
    return any(x0 <= u < x1 and y0 <= v < y1 for x0, x1, y0, y1 in BARS)


def pixels(size):
    """Rows of straight-alpha RGBA bytes."""
    if size % GRID:
        raise ValueError(f"icon size {size} is not a multiple of {GRID}")
    unit = size / GRID
    rows = []
    for y in range(size):
        row = bytearray(size * 4)
        for x in range(size):
            covered = sum(
                in_square((x + (sx + 0.5) / SAMPLES) / unit, (y + (sy + 0.5) / SAMPLES) / unit)
                for sy in range(SAMPLES) for sx in range(SAMPLES))
            if covered == 0:
                continue
            colour = GREEN if on_bar((x + 0.5) / unit, (y + 0.5) / unit) else SLATE
            row[x * 4:x * 4 + 4] = bytes((*colour, covered * 255 // (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    data = zlib.compress(b"".join(b"\0" + row for row in rows), 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data)
            + chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 3:
        print("usage: draw_icons.py OUT_DIR ICON_NAME", file=sys.stderr)
        return 2
    out, name = argv[1], argv[2]
    for size in SIZES:
        folder = os.path.join(out, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{name}.png")
        with open(path + ".part", "wb") as f:
            f.write(png(size, pixels(size)))
        os.replace(path + ".part", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
