"""Test fonts built with fontTools' FontBuilder (a black box: nothing of it
is linked or copied into the engine)."""
import os

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen


def _box(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def _empty():
    return TTGlyphPen(None).glyph()


def simple_font(path):
    """Three box glyphs, a format 4 cmap, names; upem 1000."""
    order = [".notdef", "A", "B"]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41: "A", 0x42: "B"})
    fb.setupGlyf({".notdef": _empty(), "A": _box(50, 0, 550, 700), "B": _box(100, -100, 400, 600)})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 50), "B": (500, 100)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save(path)


def build_all(out):
    simple_font(os.path.join(out, "simple.ttf"))
