#!/usr/bin/python3
"""Draws the admin page's two 36x36 logos (a light and a dark variant of one
mark: a "Z" of two bars and a diagonal on a rounded tile) and writes them as
PNG files with the standard library only.

Usage: make_admin_logos.py OUTPUT_DIR
"""
import os
import struct
import sys
import zlib

SIZE = 36
SUPERSAMPLE = 4


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_mark(x, y):
    # The top bar, the bottom bar and the diagonal between them (tile pixels).
    if 9 <= y <= 13 and 9 <= x <= 27:
        return True
    if 23 <= y <= 27 and 9 <= x <= 27:
        return True
    # The diagonal from the top bar's right end to the bottom bar's left end.
    d = (x - 9) + (y - 27)  # zero on the line from (9,27) to (27,9)
    return 13 <= y <= 23 and -2.6 <= d <= 2.6


def draw(tile, mark):
    rows = []
    n = SUPERSAMPLE
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    x = px + (sx + 0.5) / n
                    y = py + (sy + 0.5) / n
                    if not inside_rounded(x, y, SIZE, 8):
                        continue
                    colour = mark if in_mark(x, y) else tile
                    for i in range(3):
                        acc[i] += colour[i]
                    acc[3] += 255
            count = n * n
            alpha = acc[3] // count
            if alpha:
                covered = acc[3] // 255
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, alpha])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return png(b"".join(rows))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(raw):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    variants = {
        "logo-light.png": ((0x1F, 0x6F, 0x8B), (0xFF, 0xFF, 0xFF)),
        "logo-dark.png": ((0x4F, 0xB3, 0xD1), (0x0C, 0x11, 0x16)),
    }
    for name, (tile, mark) in variants.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(draw(tile, mark))


if __name__ == "__main__":
    main()
