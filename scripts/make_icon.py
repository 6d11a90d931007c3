#!/usr/bin/env python3
"""Draw the built-in window icon (a calculator glyph) and write it out.

Writes
  src/zornkit/gui/stock_emblem_icon.inc  the ICO file (sizes 16 to 128 as 32-bit bitmaps, 256 as PNG),
                                     gzip-compressed, base64 text in 76-character pieces
  data/icons/zornkit.png             the 256-pixel image alone, for Tk's iconphoto

Plain Python (zlib, struct, gzip, base64); run it once after changing the artwork and commit
the output. The build does not run it.
"""

from __future__ import annotations

import base64
import gzip
import math
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
INC_PATH = ROOT / "src" / "zornkit" / "gui" / "stock_emblem_icon.inc"
PNG_PATH = ROOT / "data" / "icons" / "zornkit.png"
SIZES = (16, 24, 32, 48, 64, 72, 96, 128, 256)
PIECE = 76
SUBSAMPLES = 4  # per axis

BODY_TOP = (0x3a, 0x46, 0x57)
BODY_BOTTOM = (0x22, 0x2a, 0x35)
DISPLAY = (0xd4, 0xec, 0xdc)
DIGITS = (0x24, 0x3b, 0x2e)
KEY = (0xee, 0xf1, 0xf5)
OPERATOR = (0xff, 0xb0, 0x4c)
EQUALS = (0x00, 0x78, 0xd4)


def rounded_rect(x0, y0, x1, y1, radius):
    """Inside test of a rounded rectangle in unit coordinates."""
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        dx = max(x0 + radius - x, 0.0, x - (x1 - radius))
        dy = max(y0 + radius - y, 0.0, y - (y1 - radius))
        return dx * dx + dy * dy <= radius * radius
    return (x0, y0, x1, y1), inside


def shapes(size):
    """(box, inside test, colour or gradient) in painting order for one image size."""
    out = []
    body = rounded_rect(0.15, 0.05, 0.85, 0.95, 0.11)
    out.append((*body, "body"))
    out.append((*rounded_rect(0.23, 0.13, 0.77, 0.32, 0.04), DISPLAY))
    if size >= 48:
        # Three digit bars on the right of the display.
        for i in range(3):
            x1 = 0.72 - i * 0.075
            out.append((*rounded_rect(x1 - 0.05, 0.185, x1, 0.265, 0.012), DIGITS))
    # Key grid: fewer, larger keys on the small images so they stay readable.
    cols, rows = (3, 3) if size <= 24 else (4, 4)
    left, right, top, bottom = 0.23, 0.77, 0.39, 0.87
    gap = 0.05 if size <= 24 else 0.035
    kw = (right - left - gap * (cols - 1)) / cols
    kh = (bottom - top - gap * (rows - 1)) / rows
    radius = min(kw, kh) * 0.22
    for r in range(rows):
        for c in range(cols):
            x0 = left + c * (kw + gap)
            y0 = top + r * (kh + gap)
            last_col = c == cols - 1
            if last_col and r == rows - 1:
                colour = EQUALS
            elif last_col:
                colour = OPERATOR
            else:
                colour = KEY
            out.append((*rounded_rect(x0, y0, x0 + kw, y0 + kh, radius), colour))
    return out


def render(size):
    """RGBA rows (top to bottom) of one image, antialiased by subsampling."""
    pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]  # premultiplied
    step = 1.0 / (size * SUBSAMPLES)
    samples = SUBSAMPLES * SUBSAMPLES
    for (x0, y0, x1, y1), inside, colour in shapes(size):
        px0, px1 = max(0, int(x0 * size)), min(size, int(math.ceil(x1 * size)))
        py0, py1 = max(0, int(y0 * size)), min(size, int(math.ceil(y1 * size)))
        for py in range(py0, py1):
            for px in range(px0, px1):
                hits = 0
                for sy in range(SUBSAMPLES):
                    y = (py * SUBSAMPLES + sy + 0.5) * step
                    for sx in range(SUBSAMPLES):
                        if inside((px * SUBSAMPLES + sx + 0.5) * step, y):
                            hits += 1
                if not hits:
                    continue
                a = hits / samples
                if colour == "body":
                    t = (py + 0.5) / size
                    rgb = [BODY_TOP[i] + (BODY_BOTTOM[i] - BODY_TOP[i]) * t for i in range(3)]
                else:
                    rgb = colour
                p = pixels[py * size + px]
                for i in range(3):
                    p[i] = rgb[i] / 255.0 * a + p[i] * (1 - a)
                p[3] = a + p[3] * (1 - a)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r, g, b, a = pixels[py * size + px]
            if a > 0:
                row += bytes(round(min(1.0, v / a) * 255) for v in (r, g, b))
            else:
                row += b"\0\0\0"
            row.append(round(a * 255))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib(size, rows):
    """A 32-bit ICO bitmap: info header (height doubled), BGRA bottom-up, AND mask."""
    mask_stride = (size + 31) // 32 * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: list of (size, bytes). The directory, then the images in order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main() -> int:
    images = []
    png256 = b""
    for size in SIZES:
        rows = render(size)
        if size == 256:
            png256 = png(size, rows)
            images.append((size, png256))
        else:
            images.append((size, dib(size, rows)))
    icon = ico(images)
    text = base64.b64encode(gzip.compress(icon, compresslevel=9, mtime=0)).decode("ascii")
    pieces = [text[i:i + PIECE] for i in range(0, len(text), PIECE)]
    lines = [
        "// The built-in window icon: an ICO file of nine images (16 to 128 pixels as",
        "// 32-bit bitmaps, 256 as PNG), gzip-compressed, base64 text in pieces that are",
        "// joined in order. Written by scripts/make_icon.py; do not edit by hand.",
        f"// icon {len(icon)} bytes, gzip {len(base64.b64decode(text))} bytes, text {len(text)} characters",
        "static const char *const kIconPieces[] = {",
        *(f'    "{piece}",' for piece in pieces),
        "};",
        "",
    ]
    INC_PATH.write_text("\n".join(lines), encoding="ascii")
    PNG_PATH.parent.mkdir(parents=True, exist_ok=True)
    PNG_PATH.write_bytes(png256)
    print(f"make_icon: {len(icon)} byte icon, {len(pieces)} pieces -> {INC_PATH.relative_to(ROOT)}; "
          f"{len(png256)} byte PNG -> {PNG_PATH.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
