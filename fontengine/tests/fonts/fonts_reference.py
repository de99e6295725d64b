"""Reference dumps: what fontTools reads from the test fonts and the system
fonts, written as plain text lines that the C++ tests parse.

Per font STEM (the file name without extension), in OUT/ref/:
  STEM.cmap.txt   "sub PLATFORM ENCODING FORMAT" then "CODE GID" lines
  STEM.hmtx.txt   "GID ADVANCE LSB"
  STEM.glyf.txt   "GID EXACT ENDS PTS": EXACT 1 unless a component is scaled;
                  ENDS "e1,e2,..." or "-"; PTS "x,y,on;..." or "-"
  STEM.names.txt  "PLATFORM ENCODING LANGUAGE NAMEID HEXBYTES"
  STEM.fvar.txt   "axis TAG MIN DEFAULT MAX FLAGS NAMEID" (16.16 integers),
                  "instance SUBFAMILY PSNAMEID C1 C2 ..." (16.16 integers)
  STEM.var.txt    "loc D1 D2 ..." (16.16 design values), then per glyph
                  "GID ADVANCE EXACT PTS" at that location, unrounded
  STEM.post.txt   "post VERSION UNDERLINE THICKNESS FIXED", "index GID INDEX",
                  "name NAME"
  STEM.kern.txt   "LEFT RIGHT VALUE"
  STEM.colr.txt   "base GID PAINT" per base glyph, "clip START END XMIN YMIN XMAX
                  YMAX": the COLR version 1 paint graphs written as terms
                  (see _paint_text)

The bitmap fonts' pixels come from their builder (fonts_build.py), which
writes STEM.sbit.txt: "img STRIKE GID DEPTH WIDTH ROWS V,V,..." row by row.
"""
import os

from fontTools.misc.roundTools import otRound
from fontTools.ttLib import TTFont
from fontTools.ttLib.standardGlyphOrder import standardGlyphOrder

SYSTEM_FONTS = {
    "DejaVuSans": ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 1),
    "LiberationSans-Regular": ("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", 1),
    "NotoMono-Regular": ("/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf", 1),
    "DroidSansFallbackFull": ("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", 7),
    "Inter-roman.var": ("/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf", 1),
    "NotoColorEmoji": ("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", 1),
}

# Design locations at which variable fonts' outlines are compared.
LOCATIONS = {
    "Inter-roman.var": [{"wght": 100}, {"wght": 650}, {"wght": 900}],
    "variable": [{"wght": 250, "wdth": 100}, {"wght": 900, "wdth": 125}, {"wght": 150, "wdth": 80},
                 {"wght": 600, "wdth": 110}],
}


def fixed(v):
    return otRound(v * 65536)


def _scaled(glyf, name, seen=None):
    g = glyf[name]
    if not g.isComposite():
        return False
    for c in g.components:
        if hasattr(c, "transform"):
            return True
        if _scaled(glyf, c.glyphName):
            return True
    return False


def _points_text(coords, flags):
    if not coords:
        return "-"
    return ";".join("%d,%d,%d" % (otRound(x), otRound(y), f & 1) for (x, y), f in zip(coords, flags))


def dump_cmap(font, path):
    order = font.getGlyphOrder()
    index = {n: i for i, n in enumerate(order)}
    with open(path, "w") as f:
        for t in font["cmap"].tables:
            if t.format == 14:
                continue
            f.write("sub %d %d %d\n" % (t.platformID, t.platEncID, t.format))
            for code, name in sorted(t.cmap.items()):
                f.write("%d %d\n" % (code, index[name]))


def dump_hmtx(font, path):
    with open(path, "w") as f:
        for i, name in enumerate(font.getGlyphOrder()):
            adv, lsb = font["hmtx"][name]
            f.write("%d %d %d\n" % (i, adv, lsb))


def dump_glyf(font, path, step):
    glyf = font["glyf"]
    with open(path, "w") as f:
        for i, name in enumerate(font.getGlyphOrder()):
            if i % step:
                continue
            coords, ends, flags = glyf[name].getCoordinates(glyf)
            exact = 0 if _scaled(glyf, name) else 1
            ends_text = ",".join(str(e) for e in ends) if ends else "-"
            f.write("%d %d %s %s\n" % (i, exact, ends_text, _points_text(coords, flags)))


def dump_names(font, path):
    with open(path, "w") as f:
        for r in font["name"].names:
            f.write("%d %d %d %d %s\n" % (r.platformID, r.platEncID, r.langID, r.nameID, r.toBytes().hex() or "-"))


def dump_fvar(font, path):
    with open(path, "w") as f:
        fvar = font["fvar"]
        for a in fvar.axes:
            f.write("axis %s %d %d %d %d %d\n" % (a.axisTag, fixed(a.minValue), fixed(a.defaultValue),
                                                fixed(a.maxValue), a.flags, a.axisNameID))
        for inst in fvar.instances:
            coords = " ".join(str(fixed(inst.coordinates[a.axisTag])) for a in fvar.axes)
            f.write("instance %d %d %s\n" % (inst.subfamilyNameID, inst.postscriptNameID, coords))


class _PointCollector:
    def __init__(self, glyphset):
        self.glyphset = glyphset
        self.contours = []
        self.exact = True

    def beginPath(self, **kw):
        self.contours.append([])

    def endPath(self):
        pass

    def addPoint(self, pt, segmentType=None, smooth=False, name=None, **kw):
        self.contours[-1].append((pt[0], pt[1], 0 if segmentType is None else 1))

    def addComponent(self, name, transform, **kw):
        xx, xy, yx, yy, dx, dy = transform
        sub = _PointCollector(self.glyphset)
        self.glyphset[name].drawPoints(sub)
        identity = (xx, xy, yx, yy) == (1, 0, 0, 1)
        if not identity or not sub.exact:
            self.exact = False
        for contour in sub.contours:
            self.contours.append([(xx * x + yx * y + dx, xy * x + yy * y + dy, on) for x, y, on in contour])


def _num(v):
    """A coordinate as fontTools computed it: floats keep 4 decimals, since
    the engine's fixed-point arithmetic rounds points that lie within a hair
    of a half unit either way."""
    if float(v).is_integer():
        return "%d" % v
    return "%.4f" % v


def dump_var(font, stem, path):
    fvar = font["fvar"]
    order = font.getGlyphOrder()
    with open(path, "w") as f:
        for loc in LOCATIONS[stem]:
            full = {a.axisTag: loc.get(a.axisTag, a.defaultValue) for a in fvar.axes}
            f.write("loc %s\n" % " ".join(str(fixed(full[a.axisTag])) for a in fvar.axes))
            gs = font.getGlyphSet(location=full)
            for i, name in enumerate(order):
                c = _PointCollector(gs)
                gs[name].drawPoints(c)
                pts = [p for contour in c.contours for p in contour]
                text = ";".join("%s,%s,%d" % (_num(x), _num(y), on) for x, y, on in pts) or "-"
                f.write("%d %s %d %s\n" % (i, _num(gs[name].width), 1 if c.exact else 0, text))


def dump_post(font, path):
    post = font["post"]
    with open(path, "w") as f:
        f.write("post %d %d %d %d\n" % (fixed(post.formatType), post.underlinePosition, post.underlineThickness,
                                       post.isFixedPitch))
        if post.formatType == 2.0:
            extra = list(getattr(post, "extraNames", []))
            for i, name in enumerate(font.getGlyphOrder()):
                if name in standardGlyphOrder:
                    f.write("index %d %d\n" % (i, standardGlyphOrder.index(name)))
                elif name in extra:
                    f.write("index %d %d\n" % (i, 258 + extra.index(name)))
            for name in extra:
                f.write("name %s\n" % name)


def dump_kern(font, path):
    index = {n: i for i, n in enumerate(font.getGlyphOrder())}
    with open(path, "w") as f:
        for sub in font["kern"].kernTables:
            for (left, right), value in sorted(sub.kernTable.items(), key=lambda kv: (index[kv[0][0]], index[kv[0][1]])):
                f.write("%d %d %d\n" % (index[left], index[right], value))


def _f2(v):
    return otRound(v * 16384)


def _line_text(line):
    stops = "/".join("%d,%d,%d" % (_f2(s.StopOffset), s.PaletteIndex, _f2(s.Alpha)) for s in line.ColorStop)
    return "%d:%s" % (int(line.Extend), stops)


def _paint_text(p, index):
    """PAINT terms: L[..] layers, S solid, LG/RG/SG gradients, G glyph, CG
    colour glyph, T transform, TR translate, SC scale, RO rotate, SK skew,
    C composite; font units as integers, F2Dot14 and Fixed values raw."""
    f = p.Format
    if f == 1:
        layers = index["layers"][p.FirstLayerIndex:p.FirstLayerIndex + p.NumLayers]
        return "L[%s]" % " ".join(_paint_text(q, index) for q in layers)
    if f == 2:
        return "S(%d,%d)" % (p.PaletteIndex, _f2(p.Alpha))
    if f == 4:
        return "LG(%s;%d,%d,%d,%d,%d,%d)" % (_line_text(p.ColorLine), p.x0, p.y0, p.x1, p.y1, p.x2, p.y2)
    if f == 6:
        return "RG(%s;%d,%d,%d,%d,%d,%d)" % (_line_text(p.ColorLine), p.x0, p.y0, p.r0, p.x1, p.y1, p.r1)
    if f == 8:
        # fontTools reads sweep angles unbiased; the table stores angle / 180 - 1.
        return "SG(%s;%d,%d,%d,%d)" % (_line_text(p.ColorLine), p.centerX, p.centerY,
                                      otRound(p.startAngle * 16384 / 180) - 16384,
                                      otRound(p.endAngle * 16384 / 180) - 16384)
    if f == 10:
        return "G(%d;%s)" % (index["glyphs"][p.Glyph], _paint_text(p.Paint, index))
    if f == 11:
        return "CG(%d)" % index["glyphs"][p.Glyph]
    if f == 12:
        t = p.Transform
        return "T(%d,%d,%d,%d,%d,%d;%s)" % (fixed(t.xx), fixed(t.yx), fixed(t.xy), fixed(t.yy), fixed(t.dx),
                                            fixed(t.dy), _paint_text(p.Paint, index))
    if f == 14:
        return "TR(%d,%d;%s)" % (p.dx, p.dy, _paint_text(p.Paint, index))
    if f in (16, 18, 20, 22):
        sx = getattr(p, "scaleX", getattr(p, "scale", None))
        sy = getattr(p, "scaleY", getattr(p, "scale", None))
        return "SC(%d,%d,%d,%d;%s)" % (_f2(sx), _f2(sy), getattr(p, "centerX", 0), getattr(p, "centerY", 0),
                                       _paint_text(p.Paint, index))
    if f in (24, 26):
        return "RO(%d,%d,%d;%s)" % (otRound(p.angle * 16384 / 180), getattr(p, "centerX", 0),
                                    getattr(p, "centerY", 0), _paint_text(p.Paint, index))
    if f in (28, 30):
        return "SK(%d,%d,%d,%d;%s)" % (otRound(p.xSkewAngle * 16384 / 180), otRound(p.ySkewAngle * 16384 / 180),
                                       getattr(p, "centerX", 0), getattr(p, "centerY", 0), _paint_text(p.Paint, index))
    if f == 32:
        return "C(%d;%s;%s)" % (int(p.CompositeMode), _paint_text(p.SourcePaint, index),
                                _paint_text(p.BackdropPaint, index))
    return "U(%d)" % f


def dump_colr(font, path):
    table = font["COLR"].table
    index = {"glyphs": {n: i for i, n in enumerate(font.getGlyphOrder())},
             "layers": table.LayerList.Paint if table.LayerList else []}
    with open(path, "w") as f:
        for rec in table.BaseGlyphList.BaseGlyphPaintRecord:
            f.write("base %d %s\n" % (index["glyphs"][rec.BaseGlyph], _paint_text(rec.Paint, index)))
        if table.ClipList:
            for glyph, box in sorted(table.ClipList.clips.items(), key=lambda kv: index["glyphs"][kv[0]]):
                f.write("clip %d %d %d %d %d\n" % (index["glyphs"][glyph], box.xMin, box.yMin, box.xMax, box.yMax))


def dump_font(path, stem, out, step=1):
    font = TTFont(path)
    ref = os.path.join(out, "ref", stem)
    dump_cmap(font, ref + ".cmap.txt")
    dump_hmtx(font, ref + ".hmtx.txt")
    dump_names(font, ref + ".names.txt")
    if "post" in font:
        dump_post(font, ref + ".post.txt")
    if "glyf" in font and "loca" in font:
        dump_glyf(font, ref + ".glyf.txt", step)
    if "fvar" in font:
        dump_fvar(font, ref + ".fvar.txt")
    if "gvar" in font and stem in LOCATIONS:
        dump_var(font, stem, ref + ".var.txt")
    if "kern" in font:
        dump_kern(font, ref + ".kern.txt")
    if "COLR" in font and font["COLR"].version == 1:
        dump_colr(font, ref + ".colr.txt")



def dump_all(out):
    import fonts_build
    for name in fonts_build.FONTS:
        dump_font(os.path.join(out, name), os.path.splitext(name)[0], out)
    for stem, (path, step) in SYSTEM_FONTS.items():
        if os.path.exists(path):
            dump_font(path, stem, out, step)
