#!/usr/bin/python3
"""Draws the program's icon, a screen with a pointer on a dark rounded tile,
as 8-bit RGBA PNG files at 256 and 64 pixels: make_icon.py OUT_DIR."""

import math
import struct
import sys
import zlib


def png(path, size, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * size * 4:(y + 1) * size * 4]) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def rounded_box(x, y, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))


def colour_at(u, v):
    """The icon at (u, v) in 0..1: premultiplied-free RGBA floats."""
    if rounded_box(u, v, 0.02, 0.02, 0.98, 0.98, 0.22) > 0:
        return (0, 0, 0, 0)
    top, bottom = (0x16, 0x20, 0x2A), (0x0D, 0x14, 0x1B)
    base = [top[i] + (bottom[i] - top[i]) * v for i in range(3)]
    accent = (0x15, 0xF2, 0xFD)
    # The screen: an outline 0.055 thick, and its stand.
    d = rounded_box(u, v, 0.18, 0.22, 0.82, 0.66, 0.06)
    if -0.055 <= d <= 0:
        return (*accent, 255)
    if 0.44 <= u <= 0.56 and 0.66 <= v <= 0.74:
        return (*accent, 255)
    if 0.34 <= u <= 0.66 and 0.74 <= v <= 0.79:
        return (*accent, 255)
    # The pointer, crossing the screen's lower right corner.
    a, b, c = (0.55, 0.42), (0.55, 0.80), (0.80, 0.68)
    if in_triangle(u, v, a, b, c):
        return (0xE9, 0xF7, 0xFB, 255)
    # A faint glow inside the screen.
    if d < 0:
        g = max(0.0, 1 - math.hypot(u - 0.5, v - 0.44) / 0.4) * 0.25
        return (*[base[i] + (accent[i] - base[i]) * g for i in range(3)], 255)
    return (*base, 255)


def render(size, samples=4):
    out = []
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = colour_at((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha <= 0:
                out += [0, 0, 0, 0]
            else:
                out += [round(acc[i] / acc[3]) for i in range(3)] + [round(alpha)]
    return out


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for size, name in ((256, "icon-256.png"), (64, "icon-64.png")):
        png(f"{folder}/{name}", size, render(size))
