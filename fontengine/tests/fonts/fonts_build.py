"""Test fonts built with fontTools (a black box: nothing of it is linked or
copied into the engine). Each function writes one font file."""
import os
import struct
import tempfile

from fontTools.designspaceLib import AxisDescriptor, DesignSpaceDocument, InstanceDescriptor, SourceDescriptor
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables.DefaultTable import DefaultTable
from fontTools import varLib


def _contour(pen, points, curve=False):
    pen.moveTo(points[0])
    if curve:
        # one quadratic arc through the middle points
        pen.qCurveTo(*points[1:-1], points[-1])
        pen.lineTo(points[0])
    else:
        for p in points[1:]:
            pen.lineTo(p)
    pen.closePath()


def _glyph(*contours, curve=False, glyphset=None):
    pen = TTGlyphPen(glyphset)
    for c in contours:
        _contour(pen, c, curve)
    return pen.glyph()


def _box(x0, y0, x1, y1):
    return [(x0, y0), (x0, y1), (x1, y1), (x1, y0)]


def _components(glyphset, parts):
    """parts: (name, transform 2x2 or None, (dx, dy))"""
    pen = TTGlyphPen(glyphset)
    for name, matrix, (dx, dy) in parts:
        xx, xy, yx, yy = matrix or (1, 0, 0, 1)
        pen.addComponent(name, (xx, xy, yx, yy, dx, dy))
    return pen.glyph()


def _base_builder(order, upem=1000):
    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(order)
    return fb


def simple_font(path):
    """Three box glyphs, a format 4 cmap, names; upem 1000."""
    order = [".notdef", "A", "B"]
    fb = _base_builder(order)
    fb.setupCharacterMap({0x41: "A", 0x42: "B"})
    fb.setupGlyf({".notdef": _glyph(), "A": _glyph(_box(50, 0, 550, 700)), "B": _glyph(_box(100, -100, 400, 600))})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 50), "B": (500, 100)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save(path)


def composite_font(path):
    """Composites: offsets, scale, x/y scale, 2x2, point matching, nesting,
    a deep chain, and curves; cmap formats 4 and 12."""
    order = [".notdef", "square", "tri", "arc", "off", "scaled", "xyscaled", "twobytwo", "nested", "matched"]
    order += ["deep%d" % i for i in range(12)]
    glyphs = {}
    glyphs[".notdef"] = _glyph()
    glyphs["square"] = _glyph(_box(0, 0, 400, 400))
    glyphs["tri"] = _glyph([(0, 0), (200, 300), (400, 0)])
    glyphs["arc"] = _glyph([(0, 0), (100, 300), (300, 300), (400, 0)], curve=True)
    glyphs["off"] = _components(glyphs, [("square", None, (100, 50)), ("tri", None, (-30, 500))])
    glyphs["scaled"] = _components(glyphs, [("square", (0.5, 0, 0, 0.5), (10, 20))])
    glyphs["xyscaled"] = _components(glyphs, [("tri", (1.5, 0, 0, 0.75), (0, 0))])
    glyphs["twobytwo"] = _components(glyphs, [("arc", (1.0, 0.5, 0, 1.0), (0, 0))])
    glyphs["nested"] = _components(glyphs, [("off", None, (7, 9)), ("arc", None, (600, 0))])
    glyphs["deep0"] = _components(glyphs, [("tri", None, (1, 1))])
    for i in range(1, 12):
        glyphs["deep%d" % i] = _components(glyphs, [("deep%d" % (i - 1), None, (1, 1)), ("square", None, (0, i))])
    # Point matching: the triangle's first point onto the square's third.
    pen = TTGlyphPen(glyphs)
    pen.addComponent("square", (1, 0, 0, 1, 0, 0))
    glyphs["matched"] = pen.glyph()
    fb = _base_builder(order, upem=2048)
    cmap = {0x41 + i: name for i, name in enumerate(order[1:])}
    cmap[0x1F600] = "nested"
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (500 + 10 * i, 0) for i, n in enumerate(order)})
    fb.setupHorizontalHeader(ascent=1900, descent=-500)
    fb.setupNameTable({"familyName": "Mavrel Composite", "styleName": "Bold"})
    fb.setupOS2(version=4, sTypoAscender=1500, sTypoDescender=-500, usWinAscent=1900, usWinDescent=500, fsSelection=0x80)
    fb.setupPost()
    font = fb.font
    # Add the point-matched triangle by hand (FontBuilder's pen has no anchors).
    from fontTools.ttLib.tables._g_l_y_f import GlyphComponent
    comp = GlyphComponent()
    comp.glyphName = "tri"
    comp.firstPt = 2
    comp.secondPt = 0
    comp.flags = 0
    font["glyf"]["matched"].components.append(comp)
    # lsb from the glyph boxes, as compilers write them
    glyf = font["glyf"]
    for name in order:
        g = glyf[name]
        g.recalcBounds(glyf)
        adv, _ = font["hmtx"][name]
        font["hmtx"][name] = (adv, getattr(g, "xMin", 0))
    font.save(path)


def _master(path, weight, width, upem=1000):
    order = [".notdef", "A", "B", "C", "AB"]
    fb = _base_builder(order, upem)
    fb.setupCharacterMap({0x41: "A", 0x42: "B", 0x43: "C", 0x44: "AB"})
    w = weight / 10.0
    s = width / 100.0
    glyphs = {
        ".notdef": _glyph(),
        "A": _glyph([(0, 0), (int(250 * s), 700), (int(500 * s), 0)], _box(100, 100, int(100 + w), 200)),
        "B": _glyph(_box(50, 0, int(50 + 300 * s + w), 700), curve=False),
        "C": _glyph([(0, 0), (50, 400), (int(300 * s), int(400 + w)), (int(400 * s), 0)], curve=True),
    }
    glyphs["AB"] = _components(glyphs, [("A", None, (0, 0)), ("B", None, (int(520 * s), int(w)))])
    fb.setupGlyf(glyphs)
    metrics = {n: (int(600 * s + w), 0) for n in order}
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Var", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=int(900 + w), usWinDescent=200,
                sxHeight=int(500 + w), sCapHeight=700)
    fb.setupPost(underlinePosition=int(-100 - w), underlineThickness=50)
    glyf = fb.font["glyf"]
    for name in order:
        g = glyf[name]
        g.recalcBounds(glyf)
        adv, _ = fb.font["hmtx"][name]
        fb.font["hmtx"][name] = (adv, getattr(g, "xMin", 0))
    fb.save(path)


def variable_font(path):
    """Two axes (wght 100..900, wdth 75..125) with an avar map, gvar, HVAR,
    MVAR and three named instances, made by varLib from four masters."""
    doc = DesignSpaceDocument()
    for tag, name, lo, default, hi, mapping in (
        ("wght", "Weight", 100, 400, 900, [(100, 100), (250, 320), (400, 400), (900, 900)]),
        ("wdth", "Width", 75, 100, 125, []),
    ):
        a = AxisDescriptor()
        a.tag, a.name, a.minimum, a.default, a.maximum = tag, name, lo, default, hi
        a.map = mapping
        doc.addAxis(a)
    with tempfile.TemporaryDirectory() as tmp:
        for weight, width in ((400, 100), (100, 100), (900, 100), (400, 75), (400, 125), (900, 125)):
            p = os.path.join(tmp, "m_%d_%d.ttf" % (weight, width))
            _master(p, weight, width)
            s = SourceDescriptor()
            s.path = p
            s.location = {"Weight": weight, "Width": width}
            doc.addSource(s)
        for style, loc, ps in (("Light", (250, 100), None), ("Bold", (900, 100), "MavrelVar-BoldPS"),
                               ("Condensed", (400, 75), None)):
            inst = InstanceDescriptor()
            inst.styleName = style
            inst.familyName = "Mavrel Var"
            inst.location = {"Weight": loc[0], "Width": loc[1]}
            inst.postScriptFontName = ps
            doc.addInstance(inst)
        vf, _, _ = varLib.build(doc, optimize=False)
        vf.save(path)


def colr_font(path):
    """COLR version 1 paint graphs over two base glyphs, with a clip box and
    a reused layer."""
    order = [".notdef", "a", "b", "sq", "tri"]
    fb = _base_builder(order)
    fb.setupCharacterMap({0x61: "a", 0x62: "b"})
    glyphs = {".notdef": _glyph(), "a": _glyph(), "b": _glyph(),
              "sq": _glyph(_box(0, 0, 500, 500)), "tri": _glyph([(0, 0), (250, 500), (500, 0)])}
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (600, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Colr", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.setupCPAL([[(1, 0, 0, 1), (0, 0, 1, 1), (0, 1, 0, 0.5)]])
    solid = {"Format": 2, "PaletteIndex": 0, "Alpha": 1.0}
    linear = {"Format": 4, "ColorLine": {"Extend": "repeat", "ColorStop": [
        {"StopOffset": 0.0, "PaletteIndex": 0, "Alpha": 1.0}, {"StopOffset": 1.0, "PaletteIndex": 1, "Alpha": 0.5}]},
        "x0": 0, "y0": 0, "x1": 500, "y1": 500, "x2": 0, "y2": 500}
    radial = {"Format": 6, "ColorLine": {"ColorStop": [
        {"StopOffset": 0.25, "PaletteIndex": 2, "Alpha": 1.0}]},
        "x0": 10, "y0": 20, "r0": 30, "x1": 40, "y1": 50, "r1": 60}
    sweep = {"Format": 8, "ColorLine": {"Extend": "reflect", "ColorStop": [
        {"StopOffset": 0.0, "PaletteIndex": 1, "Alpha": 1.0}]},
        "centerX": 250, "centerY": 250, "startAngle": 0.0, "endAngle": 0.5}
    glyph_sq = {"Format": 10, "Glyph": "sq", "Paint": solid}
    glyph_tri = {"Format": 10, "Glyph": "tri", "Paint": linear}
    colr = {
        "a": {"Format": 1, "Layers": [
            glyph_sq,
            {"Format": 14, "dx": 100, "dy": -50, "Paint": glyph_tri},
            {"Format": 12, "Transform": {"xx": 1.0, "yx": 0.0, "xy": 0.25, "yy": 1.0, "dx": 3.0, "dy": 4.0},
             "Paint": {"Format": 10, "Glyph": "sq", "Paint": radial}},
            {"Format": 24, "angle": 0.25, "Paint": {"Format": 10, "Glyph": "tri", "Paint": sweep}},
        ]},
        "b": {"Format": 32, "CompositeMode": 3, "SourcePaint": glyph_sq,
              "BackdropPaint": {"Format": 18, "scaleX": 0.5, "scaleY": 1.5, "centerX": 100, "centerY": 200,
                                "Paint": {"Format": 11, "Glyph": "a"}}},
    }
    fb.setupCOLR(colr, version=1, clipBoxes={"a": (0, -10, 600, 610), "b": (5, 6, 7, 8)})
    fb.save(path)


def _bitmap_tables(strikes, colour):
    """EBLC/EBDT (or CBLC/CBDT) bytes written here: each strike (ppem, depth,
    glyphs) with glyphs (gid, index format, image format, width, rows, data)."""
    loc = bytearray()
    data = bytearray(b"\x00\x03\x00\x00" if colour else b"\x00\x02\x00\x00")
    sizes = []
    arrays = []
    for ppem, depth, glyphs in strikes:
        arr = bytearray()
        subs = bytearray()
        n = len(glyphs)
        sub_at = 8 * n
        for gid, index_format, image_format, width, rows, image in glyphs:
            start = len(data)
            if image_format == 1:
                data += bytes([rows, width, 1, rows, width + 1]) + image
            elif image_format == 5:
                data += image
            elif image_format in (8, 9):
                data += image
            end = len(data)
            sub = bytearray(struct.pack(">HHI", index_format, image_format, start))
            if index_format == 1:
                sub += struct.pack(">II", 0, end - start)
            elif index_format == 3:
                sub += struct.pack(">HH", 0, end - start)
                sub += b"\x00\x00"
            elif index_format == 2:
                sub += struct.pack(">I", end - start) + bytes([rows, width, 0, rows, width, 0, 0, rows])
            elif index_format == 5:
                sub += struct.pack(">I", end - start) + bytes([rows, width, 0, rows, width, 0, 0, rows])
                sub += struct.pack(">IHH", 1, gid, 0)
            elif index_format == 4:
                sub += struct.pack(">I", 1) + struct.pack(">HHHH", gid, 0, 0, end - start)
            arr += struct.pack(">HHI", gid, gid, sub_at + len(subs))
            subs += sub
            while len(subs) % 4:
                subs += b"\x00"
        arrays.append(arr + subs)
        sizes.append((ppem, depth, n, len(arr + subs)))
    header = struct.pack(">II", 0x00030000 if colour else 0x00020000, len(strikes))
    offset = 8 + 48 * len(strikes)
    for (ppem, depth, n, size), arr in zip(sizes, arrays):
        line = struct.pack(">bbBbbbbbbbbb", ppem - 2, -2, ppem, 0, 0, 0, 0, 0, ppem - 2, -2, 0, 0)
        loc += struct.pack(">IIII", offset, size, n, 0) + line + line
        loc += struct.pack(">HHBBBb", 0, 65535, ppem, ppem, depth, 1)
        offset += size
    loc = header + loc + b"".join(arrays)
    return bytes(loc), bytes(data)


def _pixels(width, rows, depth, seed):
    """A pixel matrix of values below 2^depth (depth 32: BGRA words)."""
    limit = (1 << depth) - 1 if depth < 32 else 0xFFFFFFFF
    return [[((seed * 2654435761 + r * 40503 + c * 9973) >> 3) & limit for c in range(width)] for r in range(rows)]


def _pack(pixels, depth, aligned):
    """MSB-first bit packing, each row padded to a byte when aligned."""
    out = bytearray()
    acc, bits = 0, 0
    for row in pixels:
        for v in row:
            acc = (acc << depth) | v
            bits += depth
            while bits >= 8:
                bits -= 8
                out.append((acc >> bits) & 0xFF)
        if aligned and bits:
            out.append((acc << (8 - bits)) & 0xFF)
            acc, bits = 0, 0
    if bits:
        out.append((acc << (8 - bits)) & 0xFF)
    return bytes(out)


def _compose(width, rows, parts):
    target = [[0] * width for _ in range(rows)]
    for pixels, x, y in parts:
        for r, row in enumerate(pixels):
            for c, v in enumerate(row):
                target[y + r][x + c] |= v
    return target


def bitmap_font(path, colour, ref_path):
    """Strikes of depth 1, 2, 4 and 8 (EBLC) or 32 (CBLC): byte-aligned
    (format 1), bit-aligned (format 5) and compound (formats 8, 9) images.
    Writes the pixels of every image to ref_path."""
    order = [".notdef", "g1", "g2", "g3", "g4"]
    fb = _base_builder(order)
    fb.setupCharacterMap({0x41 + i: n for i, n in enumerate(order[1:])})
    fb.setupGlyf({n: _glyph() for n in order})
    fb.setupHorizontalMetrics({n: (600, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Bitmap", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    strikes = []
    lines = []
    for s, (depth, ppem) in enumerate(((32, 16),) if colour else ((1, 10), (2, 11), (4, 12), (8, 13))):
        w, h = 5, 4
        p1 = _pixels(w, h, depth, 1 + s)
        p2 = _pixels(w, h, depth, 7 + s)
        # compound: g1 at (0, 0) and g2 at (1, 2) inside 7 x 7 (format 8:
        # small metrics and a pad byte); g4: g1 at (2, 3) (format 9).
        compound8 = bytes([7, 7, 0, 7, 8, 0]) + struct.pack(">H", 2) + struct.pack(">Hbb", 1, 0, 0) + \
            struct.pack(">Hbb", 2, 1, 2)
        compound9 = bytes([7, 7, 0, 7, 8, 0, 0, 7]) + struct.pack(">H", 1) + struct.pack(">Hbb", 1, 2, 3)
        strikes.append((ppem, depth, [
            (1, 1, 1, w, h, _pack(p1, depth, True)),
            (2, 2, 5, w, h, _pack(p2, depth, False)),
            (3, 3, 8, 7, 7, compound8),
            (4, 5, 9, 7, 7, compound9),
        ]))
        for gid, pixels in ((1, p1), (2, p2), (3, _compose(7, 7, [(p1, 0, 0), (p2, 1, 2)])),
                            (4, _compose(7, 7, [(p1, 2, 3)]))):
            values = ",".join(str(v) for row in pixels for v in row)
            lines.append("img %d %d %d %d %d %s\n" % (s, gid, depth, len(pixels[0]), len(pixels), values))
    loc, data = _bitmap_tables(strikes, colour)
    font = fb.font
    tags = ("CBLC", "CBDT") if colour else ("EBLC", "EBDT")
    for tag, blob in ((tags[0], loc), (tags[1], data)):
        t = DefaultTable(tag)
        t.data = blob
        font[tag] = t
    font.save(path)
    with open(ref_path, "w") as f:
        f.writelines(lines)


def names_font(path):
    """Name records on several platforms and languages, and a post table
    with glyph names of its own (version 2.0)."""
    order = [".notdef", "A", "uni00E9", "my.glyph", "other_name"]
    fb = _base_builder(order)
    fb.setupCharacterMap({0x41: "A", 0xE9: "uni00E9"})
    fb.setupGlyf({n: _glyph(_box(0, 0, 100, 100)) for n in order})
    fb.setupHorizontalMetrics({n: (600, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": {"en": "Mavrel Names", "tr": "Mavrel Adlar", "de": "Mavrel Namen"},
                       "styleName": "Italic", "psName": "Mavrel(Names)-It alic",
                       "typographicFamily": "Mavrel Typo", "typographicSubfamily": "Book Italic",
                       "fullName": "Mavrel \u00e9 \U0001F600"})
    fb.setupOS2(version=4, fsSelection=0x100)
    fb.setupPost(keepGlyphNames=True, underlinePosition=-123, underlineThickness=45, isFixedPitch=1)
    fb.save(path)


def post3_font(path):
    order = [".notdef", "A"]
    fb = _base_builder(order)
    fb.setupCharacterMap({0x41: "A"})
    fb.setupGlyf({n: _glyph() for n in order})
    fb.setupHorizontalMetrics({n: (600, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Post", "styleName": "Regular"}, mac=False)
    fb.setupPost(keepGlyphNames=False)
    fb.save(path)


def _ref(path, suffix):
    folder, name = os.path.split(path)
    return os.path.join(folder, "ref", os.path.splitext(name)[0] + suffix)


def autohint_zones_font(path):
    """Two Latin capitals for the auto-hinter's top zone, upem 2048: "T" with a
    flat top at 700 and "O" with a round top (a quadratic control point) at
    690; "x" gives the x-height zone; Hebrew dalet has a bump 30 units wide
    at 700 over a wide flat top at 600."""
    order = [".notdef", "T", "O", "x", "dalet"]
    fb = _base_builder(order, 2048)
    fb.setupCharacterMap({0x54: "T", 0x4F: "O", 0x78: "x", 0x5D3: "dalet"})
    pen = TTGlyphPen(None)
    pen.moveTo((100, 0))
    pen.lineTo((900, 0))
    pen.lineTo((900, 300))
    pen.qCurveTo((500, 690), (100, 300))
    pen.closePath()
    fb.setupGlyf({".notdef": _glyph(), "T": _glyph(_box(100, 0, 900, 700)), "O": pen.glyph(),
                  "x": _glyph(_box(100, 0, 900, 500)),
                  "dalet": _glyph([(100, 0), (100, 600), (500, 600), (500, 700), (530, 700), (530, 600), (900, 600),
                                   (900, 0)])})
    fb.setupHorizontalMetrics({".notdef": (1000, 0), "T": (1000, 100), "O": (1000, 100), "x": (1000, 100),
                               "dalet": (1000, 100)})
    fb.setupHorizontalHeader(ascent=1800, descent=-400)
    fb.setupNameTable({"familyName": "Mavrel Zones", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=1800, sTypoDescender=-400, usWinAscent=1800, usWinDescent=400)
    fb.setupPost()
    fb.save(path)


def cvt_past_table_font(path):
    """One hinted box, "H" (100..900 x 0..700, upem 1000), whose glyph program
    aligns its top points to control value 5 of a two-entry table: a read past
    the table, as in fonts whose glyph programs ask for entries their table
    lacks. SVTCA[y]; MIAP point 1 and point 2 to cvt 5; IUP[y]."""
    import array

    from fontTools.ttLib import newTable
    from fontTools.ttLib.tables import ttProgram
    order = [".notdef", "H"]
    fb = _base_builder(order)
    fb.setupCharacterMap({0x48: "H"})
    glyph = _glyph(_box(100, 0, 900, 700))
    program = ttProgram.Program()
    program.fromAssembly(["SVTCA[0]", "PUSHB[ ] 1 5", "MIAP[0]", "PUSHB[ ] 2 5", "MIAP[0]", "IUP[0]"])
    glyph.program = program
    fb.setupGlyf({".notdef": _glyph(), "H": glyph})
    fb.setupHorizontalMetrics({".notdef": (1000, 0), "H": (1000, 100)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel Short Cvt", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.font["cvt "] = newTable("cvt ")
    fb.font["cvt "].values = array.array("h", [700, 100])
    fpgm = newTable("fpgm")
    fpgm.program = ttProgram.Program()
    fpgm.program.fromAssembly(["PUSHB[ ] 0", "FDEF[ ]", "ENDF[ ]"])  # one empty function
    fb.font["fpgm"] = fpgm
    fb.font["maxp"].maxSizeOfInstructions = len(program.getBytecode())
    fb.font["maxp"].maxStackElements = 8
    fb.font["maxp"].maxZones = 2
    fb.font["maxp"].maxFunctionDefs = 1
    fb.save(path)


FONTS = {
    "simple.ttf": simple_font,
    "autohint_zones.ttf": autohint_zones_font,
    "composite.ttf": composite_font,
    "variable.ttf": variable_font,
    "colr.ttf": colr_font,
    "bitmap.ttf": lambda p: bitmap_font(p, False, _ref(p, ".sbit.txt")),
    "colorbitmap.ttf": lambda p: bitmap_font(p, True, _ref(p, ".sbit.txt")),
    "names.ttf": names_font,
    "post3.ttf": post3_font,
    "cvt_past_table.ttf": cvt_past_table_font,
}


def build_all(out):
    for name, make in FONTS.items():
        make(os.path.join(out, name))
