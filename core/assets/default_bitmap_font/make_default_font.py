#!/usr/bin/env python3
"""Builds the built-in bitmap font from the pixel designs in glyphs.py.

Writes, next to this script:
  default.fnt   the KVXfont metrics (magic line, ";;;;;;10;", "DATA", 256
                records of ten big-endian signed 16-bit values)
  default.png   the 798 x 20 glyph atlas as a 1-bit greyscale PNG
and the embedded copy of both, with the atlas pixels, as
core/src/font/kvxfont_default_data.cpp.

Layout: glyphs are packed left to right in byte order on two bands of ten
rows, each glyph's rows starting at the top of its band; a glyph's record
holds its ink box (a blank glyph, the space, keeps one paper pixel just
above the baseline). A few glyphs are pinned to fixed atlas places, the
packer leaving paper columns before them. The PNG is compressed by the
small deflate coder below (fixed codes, greedy matches) and padded to its
fixed length with a comment chunk.

Run: python3 make_default_font.py
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glyphs  # noqa: E402

ATLAS_W, ATLAS_H, BAND = 798, 20, 10
ADVANCE = 6
PNG_LENGTH = 1273
FIRST_BAND_2 = 220  # byte value that starts the second band
PINS = {65: (139, 0), 97: (320, 0), 103: (353, 0), 233: (79, 10)}
CODES = list(range(32, 127)) + list(range(161, 256))


def boxes():
    """byte -> (dst box, ink set) for every glyph of the font."""
    out = {}
    for code in CODES:
        ink = glyphs.glyph_pixels(chr(code))
        assert ink is not None, f"no design for {code}"
        if not ink:
            out[code] = ((0, -1, 1, 0), ink)
            continue
        xs = [x for x, _ in ink]
        ys = [y for _, y in ink]
        out[code] = ((min(xs), min(ys), max(xs) + 1, max(ys) + 1), ink)
    return out


def layout(glyph_boxes):
    """byte -> (src x0, src y0) in the atlas."""
    places = {}
    x, band = 0, 0
    for code in CODES:
        if code == FIRST_BAND_2:
            x, band = 0, 1
        (x0, y0, x1, y1), _ = glyph_boxes[code]
        if code in PINS:
            px, py = PINS[code]
            assert py == band * BAND and px >= x, f"glyph {code} cannot reach its place"
            x = px
        places[code] = (x, band * BAND)
        x += x1 - x0
        assert x <= ATLAS_W and y1 - y0 <= BAND, f"glyph {code} does not fit"
    return places


def build():
    glyph_boxes = boxes()
    places = layout(glyph_boxes)
    atlas = bytearray(ATLAS_W * ATLAS_H)
    records = bytearray(256 * 20)
    for code in CODES:
        (x0, y0, x1, y1), ink = glyph_boxes[code]
        sx, sy = places[code]
        for x, y in ink:
            atlas[(sy + y - y0) * ATLAS_W + sx + x - x0] = 255
        values = (ADVANCE, 0, x0, y0, x1, y1, sx, sy, sx + x1 - x0, sy + y1 - y0)
        records[code * 20:code * 20 + 20] = struct.pack(">10h", *values)
    metrics = b"KVXfont\n;;;;;;10;\nDATA\n" + bytes(records)
    return metrics, bytes(atlas)


# --- PNG ------------------------------------------------------------------

def crc32(data):
    table = crc32.table
    if not table:
        for n in range(256):
            c = n
            for _ in range(8):
                c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
            table.append(c)
    c = 0xFFFFFFFF
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


crc32.table = []


def adler32(data):
    a, b = 1, 0
    for x in data:
        a = (a + x) % 65521
        b = (b + a) % 65521
    return (b << 16) | a


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, count):  # least significant bit first
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):  # Huffman codes go most significant bit first
        self.bits(int(format(code, f"0{length}b")[::-1], 2), length)

    def flush(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        self.acc = self.n = 0


LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
               163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
             3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 28)]


def fixed_literal(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xC0 + sym - 280, 8)


def deflate(data):
    """One final block with the fixed codes; greedy longest matches."""
    w = BitWriter()
    w.bits(1, 1)
    w.bits(1, 2)
    i, n = 0, len(data)
    while i < n:
        best_len, best_dist = 0, 0
        for start in range(max(0, i - 32768), i):
            length = 0
            while length < 258 and i + length < n and data[start + length] == data[i + length]:
                length += 1
            if length > best_len or (length == best_len and length > 0):
                best_len, best_dist = length, i - start
        if best_len >= 3:
            k = max(j for j in range(29) if LENGTH_BASE[j] <= best_len)
            fixed_literal(w, 257 + k)
            w.bits(best_len - LENGTH_BASE[k], LENGTH_EXTRA[k])
            d = max(j for j in range(30) if DIST_BASE[j] <= best_dist)
            w.code(d, 5)
            w.bits(best_dist - DIST_BASE[d], DIST_EXTRA[d])
            i += best_len
        else:
            fixed_literal(w, data[i])
            i += 1
    fixed_literal(w, 256)
    w.flush()
    return bytes(w.out)


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", crc32(body))


def png(atlas):
    row_bytes = (ATLAS_W + 7) // 8
    raw = bytearray()
    for y in range(ATLAS_H):
        raw.append(0)  # filter: none
        row = bytearray(row_bytes)
        for x in range(ATLAS_W):
            if atlas[y * ATLAS_W + x]:
                row[x >> 3] |= 0x80 >> (x & 7)
        raw += row
    stream = b"\x78\x01" + deflate(bytes(raw)) + struct.pack(">I", adler32(raw))
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", ATLAS_W, ATLAS_H, 1, 0, 0, 0, 0))
    tail = chunk(b"IDAT", stream) + chunk(b"IEND", b"")
    room = PNG_LENGTH - len(head) - len(tail) - 12
    note = b"Comment\0built-in bitmap font, 190 glyphs of 6 x 11"
    assert room >= len(note), f"atlas PNG too long by {len(note) - room} bytes"
    note += b" " * (room - len(note))
    return head + chunk(b"tEXt", note) + tail


def cpp_array(name, data):
    lines = [f"extern const std::uint8_t {name}[{len(data)}] = {{"]
    for i in range(0, len(data), 20):
        lines.append("    " + " ".join(f"0x{b:02x}," for b in data[i:i + 20]))
    lines.append("};")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    metrics, atlas = build()
    image = png(atlas)
    assert len(metrics) == 5143 and len(image) == PNG_LENGTH
    with open(os.path.join(here, "default.fnt"), "wb") as f:
        f.write(metrics)
    with open(os.path.join(here, "default.png"), "wb") as f:
        f.write(image)
    # The atlas is embedded one bit a pixel, rows of 100 bytes, first pixel in the high bit.
    packed = bytearray()
    for y in range(ATLAS_H):
        row = bytearray(100)
        for x in range(ATLAS_W):
            if atlas[y * ATLAS_W + x]:
                row[x >> 3] |= 0x80 >> (x & 7)
        packed += row
    source = "\n".join([
        "// The built-in bitmap font: its metrics, its glyph atlas as a PNG file and",
        "// the atlas pixels one bit a pixel. Generated by",
        "// core/assets/default_bitmap_font/make_default_font.py; do not edit.",
        "#include <cstdint>",
        "",
        "namespace mavrel::font::kvxfont::detail {",
        "",
        cpp_array("DEFAULT_METRICS_BYTES", metrics),
        "",
        cpp_array("DEFAULT_ATLAS_PNG_BYTES", image),
        "",
        cpp_array("DEFAULT_ATLAS_BITS", packed),
        "",
        "}  // namespace mavrel::font::kvxfont::detail",
        "",
    ])
    target = os.path.join(here, "..", "..", "src", "font", "kvxfont_default_data.cpp")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(source)
    print(f"metrics {len(metrics)} bytes, PNG {len(image)} bytes")


if __name__ == "__main__":
    main()
