#!/usr/bin/python3
"""Draws the icon of LorvaneSetUP.exe and writes it as a .ico file.

The drawing is our own: a quay crane lifting a container over the water of a
harbour, on a transparent background. It is drawn at each size from shapes in
unit coordinates, in the 16 colours of the standard palette, and as a line
drawing in 2 colours. The file holds three images, in this order: 32x32 in
2 colours, 32x32 in 16 colours and 16x16 in 16 colours.

Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys

# The standard 16-colour palette, as (red, green, blue).
PALETTE16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DARK_RED, GREY, RED, YELLOW, BLUE, AQUA, WHITE = 0, 1, 8, 9, 11, 12, 14, 15

PALETTE2 = [(0, 0, 0), (255, 255, 255)]


def colour_at(x, y):
    """Palette index of the drawing at unit point (x, y), y downwards; None is transparent."""
    # Water, with a light crest along each wave.
    if y >= 0.78:
        crest = 0.80 + 0.025 * math.sin(x * 2 * math.pi * 2.5)
        if abs(y - crest) < 0.035 or abs(y - (crest + 0.11)) < 0.03:
            return AQUA
        return BLUE
    # The quay the crane stands on.
    if 0.0 <= x < 0.50 and 0.70 <= y < 0.78:
        return GREY
    # Crane: the beam, a back stay and two legs.
    if 0.04 <= x < 0.96 and 0.18 <= y < 0.26:
        return YELLOW
    if 0.20 <= x < 0.28 and 0.06 <= y < 0.18:
        return YELLOW
    if (0.10 <= x < 0.17 or 0.34 <= x < 0.41) and 0.26 <= y < 0.70:
        return YELLOW
    if 0.17 <= x < 0.34 and 0.44 <= y < 0.50:
        return YELLOW
    # The trolley and its cable.
    if 0.64 <= x < 0.78 and 0.26 <= y < 0.31:
        return GREY
    if 0.695 <= x < 0.725 and 0.31 <= y < 0.44:
        return BLACK
    # The container, with its ribs.
    if 0.52 <= x < 0.90 and 0.44 <= y < 0.64:
        if x < 0.55 or x >= 0.87 or y < 0.47 or y >= 0.61:
            return DARK_RED
        return DARK_RED if int((x - 0.52) / 0.065) % 2 else RED
    return None


def raster(size):
    return [[colour_at((col + 0.5) / size, (row + 0.5) / size) for col in range(size)] for row in range(size)]


def line_drawing(pixels):
    """Two colours: the dark parts and every outline against the background in
    black, the rest in white."""
    size = len(pixels)
    out = []
    for r in range(size):
        row = []
        for c in range(size):
            p = pixels[r][c]
            if p is None:
                row.append(None)
                continue
            outline = False
            for dr, dc in ((-1, 0), (1, 0), (0, -1), (0, 1)):
                rr, cc = r + dr, c + dc
                if not (0 <= rr < size and 0 <= cc < size) or pixels[rr][cc] is None:
                    outline = True
            row.append(0 if outline or p in (BLACK, AQUA, DARK_RED) else 1)
        out.append(row)
    return out


def row_bytes(bits, width):
    return ((bits * width + 31) // 32) * 4


def image(pixels, bits, palette):
    """One icon image: BITMAPINFOHEADER, palette, colour bitmap, transparency mask."""
    size = len(pixels)
    colour_stride, mask_stride = row_bytes(bits, size), row_bytes(1, size)
    colour, mask = bytearray(), bytearray()
    for r in reversed(range(size)):  # bottom-up
        crow, mrow = bytearray(colour_stride), bytearray(mask_stride)
        for c in range(size):
            p = pixels[r][c]
            index = 0 if p is None else p
            if p is None:
                mrow[c // 8] |= 0x80 >> (c % 8)
            if bits == 4:
                crow[c // 2] |= index << (4 if c % 2 == 0 else 0)
            else:
                crow[c // 8] |= (index & 1) << (7 - c % 8)
        colour += crow
        mask += mrow
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, len(colour) + len(mask), 0, 0, 0, 0)
    quads = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    return header + quads + bytes(colour) + bytes(mask)


def icon_file():
    images = [
        (32, 2, 1, image(line_drawing(raster(32)), 1, PALETTE2)),
        (32, 16, 4, image(raster(32), 4, PALETTE16)),
        (16, 16, 4, image(raster(16), 4, PALETTE16)),
    ]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, colours, bits, data in images:
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(data for *_, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon_file())


if __name__ == "__main__":
    main()
