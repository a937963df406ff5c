#!/usr/bin/env python3
"""Compares the note map on an X screen dump with a PNG of the same map.

Usage: compare_map.py SCREEN.xwd X Y MAP.png [DIFF_LIMIT]
Crops the PNG's size at (X, Y) of the screen dump and counts the pixels whose
colour differs. Prints the count; exits 1 when it is above DIFF_LIMIT
(default 0), 2 when a file cannot be read.
"""
import struct
import sys
import zlib


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _version, fmt, _depth, width, height = fields[:6]
    byte_order, bpp, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    step = bpp // 8
    if fmt != 2 or step not in (3, 4):
        sys.exit(2)
    pixels = data[header_size + 12 * ncolors:]

    def pixel(x, y):
        p = pixels[y * bytes_per_line + step * x:y * bytes_per_line + step * x + step]
        return (p[2], p[1], p[0]) if byte_order == 0 else (p[-3], p[-2], p[-1])

    return width, height, pixel


def read_png(path):
    """8-bit RGB or RGBA, not interlaced: what Qt writes for an RGB32 image."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(2)
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype, _c, _f, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                sys.exit(2)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    step = 3 if ctype == 2 else 4
    stride = width * step
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = prev[i]
            c = prev[i - step] if i >= step else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return width, height, lambda x, y: tuple(rows[y][step * x:step * x + 3])


def main():
    screen, x0, y0, ref = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    limit = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    sw, sh, spx = read_xwd(screen)
    w, h, rpx = read_png(ref)
    if x0 < 0 or y0 < 0 or x0 + w > sw or y0 + h > sh:
        print("the map lies outside the screen dump")
        return 1
    diff = sum(1 for y in range(h) for x in range(w) if spx(x0 + x, y0 + y) != rpx(x, y))
    print(diff)
    return 0 if diff <= limit else 1


if __name__ == "__main__":
    sys.exit(main())
