#!/usr/bin/env python3
"""Builds the built-in scalable font from glyphs.py.

Writes default.ttf (12,676 bytes) beside this script and the copy the
library embeds, core/src/font/ttfont_default_data.cpp. Run it again after
changing the design; the output does not depend on the time of the run.
"""
import math
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from glyphs import ADVANCES, GLYPHS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
FILE_SIZE = 12676
UNIT = 50          # font units per grid unit
PEN = 70           # stroke width in font units
STAMP_TAG = "MVTS"  # the private timestamp table
FAMILY = "Mavrel Default Sans"
# 2026-01-01 00:00:00 in seconds since 1904-01-01.
STAMP = 3849984000

MAPPED = [chr(c) for c in range(0x20, 0x7F)] + [
    "\u00a9", "\u00ab", "\u00b0", "\u00b1", "\u00b4", "\u00b7", "\u00bb", "\u2018", "\u2019", "\u201c",
    "\u201d", "\u2026", "\u2039", "\u203a", "\u2044", "\u2122", "\ufb01", "\ufb02"]


def glyph_name(ch):
    names = {" ": "space", "\ufb01": "fi", "\ufb02": "fl"}
    if ch in names:
        return names[ch]
    if ch.isalnum() and ord(ch) < 0x80:
        return ch if not ch.isdigit() else "digit" + ch
    return "uni%04X" % ord(ch)


def area(points):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def clockwise(points):
    return points if area(points) < 0 else points[::-1]


def counter_clockwise(points):
    return points[::-1] if area(points) < 0 else points


def outline_polyline(points, r):
    """The outline of a polyline drawn with a square pen of half-width r."""
    pts = [(x * UNIT + UNIT, y * UNIT) for x, y in points]
    n = len(pts)
    dirs = []
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        d = math.hypot(x1 - x0, y1 - y0)
        dirs.append(((x1 - x0) / d, (y1 - y0) / d))

    def side(sign):
        out = []
        for i in range(n):
            if i == 0:
                dx, dy = dirs[0]
                x, y = pts[0][0] - dx * r, pts[0][1] - dy * r
                out.append((x - sign * dy * r, y + sign * dx * r))
            elif i == n - 1:
                dx, dy = dirs[-1]
                x, y = pts[-1][0] + dx * r, pts[-1][1] + dy * r
                out.append((x - sign * dy * r, y + sign * dx * r))
            else:
                (ax, ay), (bx, by) = dirs[i - 1], dirs[i]
                nx, ny = -(ay + by), (ax + bx)
                ln = math.hypot(nx, ny)
                cos_half = max(0.35, (1 + ax * bx + ay * by) / 2) ** 0.5
                if ln < 1e-9:
                    nx, ny, ln = -ay, ax, 1.0
                k = r / cos_half / ln
                out.append((pts[i][0] + sign * nx * k, pts[i][1] + sign * ny * k))
        return out

    left, right = side(1), side(-1)
    return [clockwise(left + right[::-1])]


def octagon(x0, y0, x1, y1):
    cx = min(x1 - x0, y1 - y0) * 0.3
    return [(x0 + cx, y0), (x1 - cx, y0), (x1, y0 + cx), (x1, y1 - cx), (x1 - cx, y1), (x0 + cx, y1), (x0, y1 - cx),
            (x0, y0 + cx)]


def outline_ring(x0, y0, x1, y1, r):
    X0, Y0, X1, Y1 = x0 * UNIT + UNIT - r, y0 * UNIT - r, x1 * UNIT + UNIT + r, y1 * UNIT + r
    outer = clockwise(octagon(X0, Y0, X1, Y1))
    inner = counter_clockwise(octagon(X0 + 2 * r, Y0 + 2 * r, X1 - 2 * r, Y1 - 2 * r))
    return [outer, inner]


def outline_dot(x, y, r):
    cx, cy, s = x * UNIT + UNIT, y * UNIT + r * 0.2, r * 1.25
    return [clockwise([(cx - s, cy - s), (cx + s, cy - s), (cx + s, cy + s), (cx - s, cy + s)])]


def contours_of(strokes):
    r = PEN / 2
    out = []
    for s in strokes:
        if isinstance(s, tuple) and s[0] == "ring":
            out += outline_ring(*s[1:], r)
        elif isinstance(s, tuple) and s[0] == "dot":
            out += outline_dot(s[1], s[2], r)
        else:
            out += outline_polyline(s, r)
    return out


def draw(contours):
    pen = TTGlyphPen(None)
    for c in contours:
        c = [(round(x), round(y)) for x, y in c]
        pen.moveTo(c[0])
        for p in c[1:]:
            pen.lineTo(p)
        pen.closePath()
    return pen.glyph()


def advance_of(ch, strokes):
    if ch in ADVANCES:
        return ADVANCES[ch] * UNIT
    xs = []
    for s in strokes:
        if isinstance(s, tuple) and s[0] == "ring":
            xs.append(s[3])
        elif isinstance(s, tuple) and s[0] == "dot":
            xs.append(s[1])
        else:
            xs += [p[0] for p in s]
    return int(round((max(xs) + 2) * UNIT))


def build(stamp_padding):
    order = [".notdef", ".null", "nonmarkingreturn"] + [glyph_name(c) for c in MAPPED]
    glyphs, metrics = {}, {}
    notdef = [clockwise([(50, 0), (450, 0), (450, 700), (50, 700)]),
              counter_clockwise([(120, 70), (380, 70), (380, 630), (120, 630)])]
    glyphs[".notdef"] = draw(notdef)
    metrics[".notdef"] = 500
    for name in (".null", "nonmarkingreturn"):
        glyphs[name] = TTGlyphPen(None).glyph()
        metrics[name] = 0
    for ch in MAPPED:
        name = glyph_name(ch)
        strokes = GLYPHS.get(ch, [])
        glyphs[name] = draw(contours_of(strokes)) if strokes else TTGlyphPen(None).glyph()
        metrics[name] = advance_of(ch, strokes) if strokes else ADVANCES[ch] * UNIT

    fb = FontBuilder(1000, isTTF=True)
    fb.font.recalcTimestamp = False
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({ord(c): glyph_name(c) for c in MAPPED})
    fb.setupGlyf(glyphs)
    hmtx = {}
    for name in order:
        g = fb.font["glyf"][name]
        lsb = g.xMin if getattr(g, "numberOfContours", 0) else 0
        hmtx[name] = (metrics[name], lsb)
    fb.setupHorizontalMetrics(hmtx)
    fb.setupHorizontalHeader(ascent=970, descent=-230, lineGap=0)
    fb.setupHead(unitsPerEm=1000, created=STAMP, modified=STAMP, fontRevision=1.0)
    fb.setupNameTable({
        "familyName": FAMILY,
        "styleName": "Regular",
        "uniqueFontIdentifier": FAMILY + " Regular 1.0",
        "fullName": FAMILY + " Regular",
        "version": "Version 1.0",
        "psName": "MavrelDefaultSans-Regular",
    })
    fb.setupOS2(version=3, usWeightClass=400, usWidthClass=5, sTypoAscender=750, sTypoDescender=-250,
                sTypoLineGap=200, usWinAscent=970, usWinDescent=230, sxHeight=500, sCapHeight=700,
                achVendID="MAVR", fsType=0)
    fb.setupPost(keepGlyphNames=False)
    fb.setupMaxp()
    gasp = newTable("gasp")
    gasp.version = 1
    gasp.gaspRange = {0xFFFF: 0x000F}
    fb.font["gasp"] = gasp

    # A Macintosh Roman subtable beside the two Unicode ones.
    mac = CmapSubtable.newSubtable(0)
    mac.platformID, mac.platEncID, mac.language = 1, 0, 0
    mac.cmap = {}
    for c in MAPPED:
        try:
            code = c.encode("mac_roman")[0]
        except UnicodeEncodeError:
            continue
        mac.cmap[code] = glyph_name(c)
    fb.font["cmap"].tables = [t for t in fb.font["cmap"].tables if (t.platformID, t.platEncID) in ((0, 3), (3, 1))]
    fb.font["cmap"].tables.append(mac)
    fb.font["cmap"].tables.sort(key=lambda t: (t.platformID, t.platEncID))

    letters = " ".join(glyph_name(c) for c in MAPPED if c.isalpha() and ord(c) < 0x80)
    fea = """
languagesystem DFLT dflt;
languagesystem latn dflt;
@letters = [%s];
feature liga { sub f i by fi; sub f l by fl; } liga;
feature kern {
  pos A V -60; pos V A -60; pos A W -40; pos W A -40; pos T o -50; pos T a -50;
  pos L T -60; pos A T -40; pos T A -40; pos P A -40; pos F o -30; pos V o -30;
} kern;
table GDEF { GlyphClassDef @letters, [fi fl], , ; } GDEF;
""" % letters
    addOpenTypeFeaturesFromString(fb.font, fea)

    stamp = newTable(STAMP_TAG)
    stamp.data = struct.pack(">IQQ", 1, STAMP, STAMP) + bytes(4) + bytes(stamp_padding)
    fb.font[STAMP_TAG] = stamp
    from io import BytesIO
    out = BytesIO()
    fb.font.save(out)
    return out.getvalue()


def embedded_copy(data):
    lines = [
        "// The built-in scalable font. Generated by",
        "// core/assets/default_scalable_font/make_default_font.py; do not edit.",
        "#include <cstdint>",
        "",
        '#include "font/ttfont.hpp"',
        "",
        "namespace mavrel::font::ttfont {",
        "",
        "namespace {",
        "",
        "const std::uint8_t DEFAULT_SCALABLE_FONT_BYTES[%d] = {" % len(data),
    ]
    for i in range(0, len(data), 20):
        lines.append("    " + " ".join("0x%02x," % b for b in data[i:i + 20]))
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const std::uint8_t> default_scalable_font() { return DEFAULT_SCALABLE_FONT_BYTES; }",
        "",
        "}  // namespace mavrel::font::ttfont",
        "",
    ]
    return "\n".join(lines)


def main():
    data = build(0)
    pad = FILE_SIZE - len(data)
    if pad < 0:
        sys.exit("the font is %d bytes, more than %d" % (len(data), FILE_SIZE))
    data = build(pad)
    assert len(data) == FILE_SIZE, len(data)
    with open(os.path.join(HERE, "default.ttf"), "wb") as f:
        f.write(data)
    with open(os.path.join(ROOT, "core", "src", "font", "ttfont_default_data.cpp"), "w") as f:
        f.write(embedded_copy(data))
    print("default.ttf: %d bytes" % len(data))


if __name__ == "__main__":
    main()
