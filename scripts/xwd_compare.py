#!/usr/bin/env python3
"""Reads window screenshots saved by xwd(1) (a TrueColor visual, as on Xvfb)
and compares them, for scripts/check-packages.sh.

    xwd_compare.py logo SHOT.xwd ABOUT.bmp   does the window show the picture
                                             where the about screen puts it?
    xwd_compare.py same SHOT.xwd OTHER.xwd   are the two windows' pixels alike?

Exit status 0 yes, 1 no (with the reason), 2 an unreadable file.
"""
import struct
import sys


def read_xwd(path):
    """(width, height, pixels): pixels[y][x] is an (r, g, b) tuple."""
    data = open(path, "rb").read()
    # The header is 25 big-endian 32-bit fields, then the window's name.
    fields = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format = fields[0], fields[1], fields[2]
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError(f"{path}: not a ZPixmap TrueColor xwd file")
    offset = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "little" if byte_order == 0 else "big"
    pixels = []
    for y in range(height):
        row = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        line = []
        for x in range(width):
            v = int.from_bytes(row[x * step:(x + 1) * step], order)
            line.append(tuple((v & m) >> s for m, s in zip(masks, shifts)))
        pixels.append(line)
    return width, height, pixels


def read_bmp(path):
    """(width, height, pixels) of an uncompressed 24-bit BMP."""
    data = open(path, "rb").read()
    offset = struct.unpack("<I", data[10:14])[0]
    width, height = struct.unpack("<ii", data[18:26])
    bits = struct.unpack("<H", data[28:30])[0]
    if bits != 24:
        raise ValueError(f"{path}: not a 24-bit BMP")
    stride = (width * 3 + 3) & ~3
    rows = []
    for k in range(abs(height)):
        row = data[offset + k * stride: offset + k * stride + width * 3]
        rows.append([(row[3 * x + 2], row[3 * x + 1], row[3 * x]) for x in range(width)])
    if height > 0:  # stored bottom-up
        rows.reverse()
    return width, abs(height), rows


def near(a, b, tolerance=2):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def logo(shot, picture):
    w, h, pixels = read_xwd(shot)
    pw, ph, logo_pixels = read_bmp(picture)
    # Where the about screen draws it: centred on the page (see about_screen.cpp).
    x0, y0 = (w - 1) // 2 - 113, (h - 1) // 2 - 60
    if x0 < 0 or y0 < 0 or x0 + pw > w or y0 + ph > h:
        return f"the window ({w} x {h}) is too small for the logo"
    differing = sum(1 for y in range(ph) for x in range(pw)
                    if not near(pixels[y0 + y][x0 + x], logo_pixels[y][x]))
    if differing:
        return f"{differing} of the logo's {pw * ph} pixels differ at ({x0}, {y0})"
    return None


def same(shot, other):
    w, h, a = read_xwd(shot)
    w2, h2, b = read_xwd(other)
    if (w, h) != (w2, h2):
        return f"the windows differ in size: {w} x {h} and {w2} x {h2}"
    differing = sum(1 for y in range(h) for x in range(w) if not near(a[y][x], b[y][x]))
    if differing:
        return f"{differing} of {w * h} pixels differ"
    return None


def main(argv):
    if len(argv) != 4 or argv[1] not in ("logo", "same"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        why = (logo if argv[1] == "logo" else same)(argv[2], argv[3])
    except (OSError, ValueError, struct.error) as e:
        print(f"xwd_compare: {e}", file=sys.stderr)
        return 2
    if why:
        print(f"xwd_compare: {why}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
