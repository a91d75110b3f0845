#!/usr/bin/env python3
"""Draws the loader's icon, src/davirezar/loader.ico (loader.exe's icon resource and the Windows
package's Add/Remove Programs icon): the splash window's plain colour with its progress bar, at
16, 32, 48 and 256 pixels.

    packaging/windows/make-icon.py OUT.ico
"""
import struct
import sys
import zlib

background = (0x99, 0x99, 0xFF)  # the window's colour without a splash image
frame = (0x33, 0x33, 0x66)
bar = (0xFF, 0xFF, 0xFF)
fill = (0x33, 0x33, 0x99)


def pixel(size, x, y):
    """RGBA of pixel (x, y), y from the top: a framed field with a bar two thirds filled."""
    border = max(1, size // 16)
    if x < border or y < border or x >= size - border or y >= size - border:
        return frame + (255,)
    margin = max(2, size // 8)
    top, height = size - margin - max(3, size // 6), max(3, size // 6)
    if margin <= x < size - margin and top <= y < top + height:
        inner = max(1, height // 4)
        filled = margin + inner + (size - 2 * margin - 2 * inner) * 2 // 3
        if top + inner <= y < top + height - inner and margin + inner <= x < filled:
            return fill + (255,)
        return bar + (255,)
    return background + (255,)


def dib(size):
    """A 32-bit BMP without its file header, as icons hold them: rows bottom up, BGRA, then an
    all-opaque AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b""
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            rows += bytes((b, g, r, a))
    mask = bytes(((size + 31) // 32 * 4) * size)
    return header + rows + mask


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"".join(bytes(pixel(size, x, y)) for x in range(size)) for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [(s, dib(s)) for s in (16, 32, 48)] + [(256, png(256))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(data for _, data in images))


if __name__ == "__main__":
    main()
