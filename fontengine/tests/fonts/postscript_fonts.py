"""PostScript-outline test fonts and their reference outlines.

Made here: CFF fonts with the whole Type 2 operator set (fontTools' FontBuilder
from charstring programs), a CID-keyed CFF (NimbusSans-Regular.otf with its
glyphs spread over two Font DICTs), a CFF2 font built by fontTools' varLib
from CFF masters, PFB files wrapped around fonts-urw-base35's raw .t1 fonts,
a crafted Type 1 font (flex, hint replacement, seac, div), a CID-keyed Type 1
resource and a Type 42 font wrapped around DejaVuSans.

Reference outlines: what fontTools' glyph sets draw, per glyph, written as the
glyph records the engine makes of them (see `_records`).
"""
import copy
import os
import struct

from fontTools.cffLib import FDArrayIndex, FDSelect, FontDict
from fontTools.designspaceLib import AxisDescriptor, DesignSpaceDocument, SourceDescriptor
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.basePen import AbstractPen
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.t1Lib import T1Font
from fontTools.ttLib import TTFont

URW_OTF = "/usr/share/fonts/opentype/urw-base35"
URW_T1 = "/usr/share/fonts/type1/urw-base35"
CANTARELL = "/usr/share/fonts/opentype/cantarell"
BITSTREAM_T1 = "/usr/share/fonts/X11/Type1"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

# The CFF2 font's axes and the locations its outlines are dumped at (the
# normalised coordinates are exact in F2Dot14).
CFF2_LOCATIONS = [None, {"wght": 650, "wdth": 100}, {"wght": 100, "wdth": 150}, {"wght": 250, "wdth": 200}]


def urw_names():
    return sorted(n[:-3] for n in os.listdir(URW_T1) if n.endswith(".t1"))


def bitstream_names():
    """The Type 1 fonts of xfonts-scalable (PFB files with their AFM files);
    none when the package is absent."""
    if not os.path.isdir(BITSTREAM_T1):
        return []
    return sorted(n[:-4] for n in os.listdir(BITSTREAM_T1)
                  if n.endswith("bt_.pfb") and os.path.exists(os.path.join(BITSTREAM_T1, n[:-4] + ".afm")))


def cantarell_names():
    return sorted(n[:-4] for n in os.listdir(CANTARELL) if n.endswith(".otf"))


# --- Type 1 -----------------------------------------------------------------

def t1_to_pfb(data):
    """A raw Type 1 font (clear text, binary eexec part, zeros trailer) in PFB
    segments."""
    i = data.find(b"eexec") + 5
    while data[i:i + 1] in (b"\r", b"\n", b" ", b"\t"):
        i += 1
    k = data.rfind(b"cleartomark")
    while k > 0 and data[k - 1:k] in b"0\r\n \t":
        k -= 1
    segments = ((1, data[:i]), (2, data[i:k]), (1, data[k:]))
    out = b""
    for kind, seg in segments:
        out += bytes([0x80, kind]) + struct.pack("<I", len(seg)) + seg
    return out + b"\x80\x03"


def _encrypt(plain, key):
    r = key
    out = bytearray()
    for p in plain:
        c = p ^ (r >> 8)
        out.append(c)
        r = ((c + r) * 52845 + 22719) & 0xFFFF
    return bytes(out)


T1_OPS = {"hstem": [1], "vstem": [3], "vmoveto": [4], "rlineto": [5], "hlineto": [6], "vlineto": [7],
          "rrcurveto": [8], "closepath": [9], "callsubr": [10], "return": [11], "hsbw": [13], "endchar": [14],
          "rmoveto": [21], "hmoveto": [22], "vhcurveto": [30], "hvcurveto": [31], "dotsection": [12, 0],
          "vstem3": [12, 1], "hstem3": [12, 2], "seac": [12, 6], "sbw": [12, 7], "div": [12, 12],
          "callothersubr": [12, 16], "pop": [12, 17], "setcurrentpoint": [12, 33]}


def t1_charstring(program):
    out = bytearray()
    for item in program:
        if isinstance(item, str):
            out += bytes(T1_OPS[item])
        elif -107 <= item <= 107:
            out.append(item + 139)
        elif 108 <= item <= 1131:
            v = item - 108
            out += bytes([247 + (v >> 8), v & 0xFF])
        elif -1131 <= item <= -108:
            v = -item - 108
            out += bytes([251 + (v >> 8), v & 0xFF])
        else:
            out += b"\xff" + struct.pack(">i", item)
    return bytes(out)


def t1_font(name, glyphs, subrs, encoding="StandardEncoding", extra_clear="", len_iv=4):
    """A PFB Type 1 font from charstring programs (lists of numbers and
    operator names)."""
    clear = (f"%!PS-AdobeFont-1.0: {name} 001.000\n12 dict begin\n"
             f"/FontName /{name} def\n/FontInfo 4 dict dup begin\n/FamilyName ({name} Family) def\n"
             f"/Weight (Bold) def\n/ItalicAngle -12 def\n/isFixedPitch true def\nend def\n"
             f"/FontBBox {{-10 -250 1000.5 900 1100}} readonly def\n/FontType 1 def\n"
             f"/Encoding {encoding} def\n{extra_clear}currentdict end\ncurrentfile eexec\r")
    priv = bytearray(b"dup /Private 8 dict dup begin\n/RD {string currentfile exch readstring pop} def\n"
                     b"/ND {noaccess def} executeonly def\n/NP {noaccess put} executeonly def\n")
    priv += f"/lenIV {len_iv} def\n/BlueValues [-15 0 500 515.5 700 715] def\n/BlueScale 0.05 def\n".encode()
    priv += f"/Subrs {len(subrs)} array\n".encode()

    def enc(program):
        plain = bytes(len_iv if len_iv > 0 else 0) + t1_charstring(program)
        return _encrypt(plain, 4330) if len_iv >= 0 else t1_charstring(program)

    for i, program in enumerate(subrs):
        data = enc(program)
        priv += f"dup {i} {len(data)} RD ".encode() + data + b" NP\n"
    priv += f"ND\n2 index /CharStrings {len(glyphs)} dict dup begin\n".encode()
    for gname, program in glyphs:
        data = enc(program)
        priv += f"/{gname} {len(data)} RD ".encode() + data + b" ND\n"
    priv += b"end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\nmark currentfile closefile\n"
    binary = _encrypt(b"\0\0\0\0" + bytes(priv), 55665)
    trailer = b"\n" + (b"0" * 64 + b"\n") * 8 + b"cleartomark\n"
    out = b""
    for kind, seg in ((1, clear.encode()), (2, binary), (1, trailer)):
        out += bytes([0x80, kind]) + struct.pack("<I", len(seg)) + seg
    return out + b"\x80\x03"


# The standard Subrs 0-3 (flex and hint replacement) of every Type 1 font.
STANDARD_SUBRS = [
    [3, 0, "callothersubr", "pop", "pop", "setcurrentpoint", "return"],
    [0, 1, "callothersubr", "return"],
    [0, 2, "callothersubr", "return"],
    ["return"],
]


def t1_ops_font(path):
    """Flex, hint replacement, nested Subrs, div and seac."""
    subrs = STANDARD_SUBRS + [
        [100, 20, "hstem", 200, 30, "vstem", "return"],             # 4: hints (hint replacement)
        [50, 0, "rlineto", 6, "callsubr", "return"],                # 5: a line, then a nested call
        [0, 50, "rlineto", "return"],                               # 6
    ]
    glyphs = [
        (".notdef", [0, 500, "hsbw", "endchar"]),
        ("A", [30, 600, "hsbw", 0, 0, "rmoveto", 4, 1, 3, "callothersubr", "pop", "callsubr",
               400, 0, "rlineto", 0, 300, "rlineto", -400, 0, "rlineto", "closepath",
               100, 100, "rmoveto", 5, "callsubr", -50, 0, "rlineto", "closepath", "endchar"]),
        # Flex: start, reference point, six points, end.
        ("B", [20, 700, "hsbw", 0, 0, "rmoveto", 100, 0, "rlineto",
               1, "callsubr",
               50, 10, "rmoveto", 2, "callsubr",
               -30, 0, "rmoveto", 2, "callsubr",
               60, 5, "rmoveto", 2, "callsubr",
               70, 0, "rmoveto", 2, "callsubr",
               60, -5, "rmoveto", 2, "callsubr",
               70, 0, "rmoveto", 2, "callsubr",
               60, 0, "rmoveto", 2, "callsubr",
               50, 420, 0, 0, "callsubr",
               0, 200, "rlineto", -400, 0, "rlineto", "closepath", "endchar"]),
        ("C", [10, 1000, "hsbw", 0, 0, "rmoveto", 700, 2, "div", 0, "rlineto", 0, 100, "rlineto",
               100, 50, 150, 50, 0, 100, "rrcurveto", 0, 20, 30, 40, "hvcurveto", 0, 20, 30, 40, "vhcurveto",
               "closepath", "endchar"]),
        ("acute", [40, 300, "hsbw", 0, 600, "rmoveto", 100, 100, "rlineto", -50, 0, "rlineto", "closepath",
                   "endchar"]),
        ("Aacute", [30, 600, "hsbw", 40, 150, 100, 65, 194, "seac"]),
        ("D", [0, 500, "hsbw", 10, 10, "rmoveto", 20, 30, "rmoveto", 100, "hlineto", 100, "vlineto",
               -50, "hmoveto", 30, "vmoveto", 10, 10, "rlineto", "closepath", "closepath", "endchar"]),
    ]
    with open(path, "wb") as f:
        f.write(t1_font("MavrelOps", glyphs, subrs))


def cid_type1_font(path):
    """A CID-keyed Type 1 resource in hexadecimal form (no glyph programs are
    read from it)."""
    cid_count, fd_bytes, gd_bytes = 10, 1, 2
    cidmap = "".join("%02X%04X" % (0, 20 * i) for i in range(cid_count + 1))
    text = ("%!PS-Adobe-3.0 Resource-CIDFont\n%%DocumentNeededResources: ProcSet (CIDInit)\n"
            "/CIDInit /ProcSet findresource begin\n20 dict begin\n/CIDFontName /MavrelCID def\n"
            "/FontName /MavrelCID def\n/CIDFontType 0 def\n/CIDSystemInfo 3 dict dup begin\n"
            "/Registry (Adobe) def\n/Ordering (Identity) def\n/Supplement 7 def\nend def\n"
            "/FontBBox [0 -120 1000 880] def\n/FontInfo 2 dict dup begin\n/FamilyName (Mavrel CID) def\nend def\n"
            f"/CIDMapOffset 0 def\n/FDBytes {fd_bytes} def\n/GDBytes {gd_bytes} def\n/CIDCount {cid_count} def\n"
            "%%BeginData: 100 Binary Bytes\n(Hex) 100 StartData\n" + cidmap + ">\n%%EndData\n")
    with open(path, "wb") as f:
        f.write(text.encode())


def type42_font(path, sfnt_path):
    """A Type 42 font: the SFNT as PostScript hexadecimal strings."""
    data = open(sfnt_path, "rb").read()
    chunks = [data[i:i + 30000] for i in range(0, len(data), 30000)]
    body = "\n".join("<" + c.hex().upper() + ">" for c in chunks)
    text = ("%!PS-TrueTypeFont-65536-65536\n11 dict begin\n/FontName /DejaVuSans def\n/FontType 42 def\n"
            "/FontMatrix [1 0 0 1 0 0] def\n/FontBBox [-2090 -948 3673 2524] def\n/PaintType 0 def\n"
            "/FontInfo 4 dict dup begin\n/FamilyName (DejaVu Sans) def\n/ItalicAngle 0 def\nend readonly def\n"
            "/Encoding StandardEncoding def\n/sfnts [\n" + body + "\n] def\nFontName currentdict end definefont pop\n")
    with open(path, "wb") as f:
        f.write(text.encode())


# --- CFF --------------------------------------------------------------------

def _finish_otf(fb, order, path, widths=None):
    fb.setupHorizontalMetrics({g: ((widths or {}).get(g, 600), 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mavrel PS Test", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.save(path)


def cff_ops_font(path):
    """Name-keyed CFF whose programs use the whole path operator set, stem
    hints with hint and counter masks, widths and an accented character."""
    order = [".notdef", "A", "B", "C", "D", "E", "F", "acute", "Aacute"]
    cs = {
        ".notdef": [500, "endchar"],
        # Flex family.
        "A": [600, 10, 20, "rmoveto", 0, 0, 100, 0, 100, 100, 100, 0, 0, 100, 100, 100, 50, "flex",
              10, 0, 20, 10, 30, 40, 50, "hflex", 10, 20, 30, 40, 50, 60, 70, 80, 90, "hflex1",
              1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "flex1", 30, 4, 50, 6, 70, 8, 9, 10, 11, 12, 13, "flex1", "endchar"],
        # Stems, hint masks and the line-curve combinations.
        "B": [620, 0, 10, 100, 20, "hstemhm", 50, 30, "vstemhm", "hintmask", b"\xe0", 0, 0, "rmoveto",
              10, 20, 30, 40, 50, 60, 70, 80, "rcurveline", 5, 5, 10, 0, 10, 20, 30, 40, 50, 60, "rlinecurve",
              "hintmask", b"\xa0", 10, 20, 30, 40, "vvcurveto", 5, 10, 20, 30, 40, 10, 20, 30, 40, "vvcurveto",
              10, 20, 30, 40, "hhcurveto", 5, 10, 20, 30, 40, 10, 20, 30, 40, "hhcurveto", "endchar"],
        # Implied vstem before a hint mask, a counter mask and alternating curves.
        "C": [0, 20, 300, 20, "hstem", 100, 40, 300, 40, "hintmask", b"\xf0", "cntrmask", b"\xf0",
              100, "vmoveto", 10, 20, 30, 40, 50, 60, 70, 80, 90, "hvcurveto", 10, 20, 30, 40, 50, 60, 70, 80,
              "vhcurveto", 40, 50, 60, 70, 80, "hvcurveto", 300, 200, "hlineto", 100, 200, "vlineto", "endchar"],
        # A lone moveto and a contour closed on its start point.
        "D": [5, 5, "rmoveto", 50, 50, "rmoveto", 100, 0, "rlineto", 0, 100, "rlineto", -100, -100, "rlineto",
              "endchar"],
        "E": [300, "hmoveto", 200, 0, 0, 200, -200, 0, "rlineto", "endchar"],
        "F": [],
        "acute": [300, 100, 600, "rmoveto", 100, 100, "rlineto", -50, 0, "rlineto", "endchar"],
        "Aacute": [600, 120, 80, 65, 194, "endchar"],
    }
    cs["F"] = [0, 0, "rmoveto", 65536 * 3 // 2, 0, "rlineto", "endchar"]
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41 + i: g for i, g in enumerate(order[1:7])})
    charstrings = {}
    for g, program in cs.items():
        program = [(p / 65536 if isinstance(p, int) and abs(p) >= 65536 else p) for p in program]
        charstrings[g] = T2CharString(program=program)
    fb.setupCFF("MavrelCffOps", {"FullName": "Mavrel CFF Ops", "Weight": "Bold"}, charstrings, {})
    _finish_otf(fb, order, path)


def cid_cff_font(path, source):
    """A CID-keyed CFF made from a name-keyed one: every glyph keeps its
    program; odd glyphs use the second of two Font DICTs (each with a copy of
    the Private DICT and its local subroutines)."""
    f = TTFont(source)
    for tag in f.keys():
        f[tag]
    order = f.getGlyphOrder()
    metrics = dict(f["hmtx"].metrics)
    cmaps = [dict(t.cmap) for t in f["cmap"].tables]
    td = f["CFF "].cff.topDictIndex[0]
    td.ROS = ("Adobe", "Identity", 0)
    td.CIDCount = 3 * len(order) + 1
    fda = FDArrayIndex()
    for k in range(2):
        fd = FontDict()
        fd.setCFF2(False)
        fd.Private = copy.deepcopy(td.Private)
        fd.Private.parent = fd
        fda.append(fd)
    td.FDArray = fda
    td.FDSelect = FDSelect()
    td.FDSelect.format = 3
    td.FDSelect.gidArray = [g % 2 for g in range(len(order))]
    names = [".notdef"] + ["cid%05d" % (3 * g + 1) for g in range(1, len(order))]
    rename = dict(zip(order, names))
    strings = td.CharStrings
    strings.charStrings = {rename[old]: strings.charStrings[old] for old in order}
    td.charset = names
    del td.rawDict["Private"]
    del td.Private
    f.setGlyphOrder(names)
    f["hmtx"].metrics = {rename[g]: metrics[g] for g in order}
    for table, cmap in zip(f["cmap"].tables, cmaps):
        table.cmap = {code: rename[g] for code, g in cmap.items()}
    for tag in ("post", "GSUB", "GPOS", "GDEF"):
        if tag in f:
            del f[tag]
    fb_post = FontBuilder(font=f)
    fb_post.setupPost(keepGlyphNames=False)
    f.save(path)


def _cff2_master(path, source_glyphs, transform):
    order = [".notdef"] + [name for name, _ in source_glyphs]
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41 + i: g for i, g in enumerate(order[1:27])})
    charstrings = {".notdef": T2CharStringPen(500, None).getCharString()}
    for name, ops in source_glyphs:
        pen = T2CharStringPen(600, None)
        for op, pts in ops:
            pts = [transform(x, y) for x, y in pts]
            if op == "moveTo":
                pen.moveTo(pts[0])
            elif op == "lineTo":
                pen.lineTo(pts[0])
            elif op == "curveTo":
                pen.curveTo(*pts)
            elif op == "closePath":
                pen.closePath()
        charstrings[name] = pen.getCharString(optimize=False)
    fb.setupCFF("MavrelVar", {"FullName": "Mavrel Var"}, charstrings, {})
    _finish_otf(fb, order, path, {g: 600 for g in order})


class _OpsPen(AbstractPen):
    def __init__(self):
        self.ops = []

    def moveTo(self, p):
        self.ops.append(("moveTo", [p]))

    def lineTo(self, p):
        self.ops.append(("lineTo", [p]))

    def curveTo(self, *pts):
        self.ops.append(("curveTo", list(pts)))

    def qCurveTo(self, *pts):
        raise ValueError("quadratic curve in a CFF source")

    def closePath(self):
        self.ops.append(("closePath", []))

    def endPath(self):
        self.ops.append(("closePath", []))

    def addComponent(self, name, transform):
        raise ValueError("component in a CFF source")


def cff2_font(out_dir, path):
    """A CFF2 font with two axes (wght 100-400-900, wdth 50-100-200) from four
    CFF masters whose outlines are NimbusSans-Regular's first 80 glyphs
    transformed."""
    src = TTFont(os.path.join(URW_OTF, "NimbusSans-Regular.otf"))
    gs = src.getGlyphSet()
    glyphs = []
    for name in src.getGlyphOrder()[:80]:
        pen = _OpsPen()
        gs[name].draw(pen)
        if pen.ops:
            glyphs.append((name, pen.ops))
    masters = [
        ("default", lambda x, y: (x, y), {"Weight": 400, "Width": 100}),
        ("heavy", lambda x, y: (x + (y >> 3), y + 13), {"Weight": 900, "Width": 100}),
        ("light", lambda x, y: (x - 7, y - (x >> 4)), {"Weight": 100, "Width": 100}),
        ("wide", lambda x, y: (x + (x >> 1), y), {"Weight": 400, "Width": 200}),
    ]
    ds = DesignSpaceDocument()
    for tag, name, lo, default, hi in (("wght", "Weight", 100, 400, 900), ("wdth", "Width", 50, 100, 200)):
        axis = AxisDescriptor()
        axis.tag, axis.name, axis.minimum, axis.default, axis.maximum = tag, name, lo, default, hi
        ds.addAxis(axis)
    for label, transform, location in masters:
        master_path = os.path.join(out_dir, "cff2-master-%s.otf" % label)
        _cff2_master(master_path, glyphs, transform)
        source = SourceDescriptor()
        source.path = master_path
        source.location = location
        ds.addSource(source)
    from fontTools import varLib
    font, _, _ = varLib.build(ds)
    font.save(path)


def build_all(out):
    for name in urw_names():
        with open(os.path.join(URW_T1, name + ".t1"), "rb") as f:
            data = f.read()
        with open(os.path.join(out, name + ".pfb"), "wb") as f:
            f.write(t1_to_pfb(data))
    t1_ops_font(os.path.join(out, "t1ops.pfb"))
    cid_type1_font(os.path.join(out, "cid-type1.ps"))
    type42_font(os.path.join(out, "DejaVuSans.t42"), DEJAVU)
    cff_ops_font(os.path.join(out, "cffops.otf"))
    cid_cff_font(os.path.join(out, "cid-cff.otf"), os.path.join(URW_OTF, "NimbusSans-Regular.otf"))
    cff2_font(out, os.path.join(out, "cff2.otf"))


# --- Reference outlines -------------------------------------------------------

def _num(v):
    if float(v).is_integer():
        return str(int(v))
    return repr(float(v))


class _RecordPen(AbstractPen):
    """Records contours as lists of (x, y, tag): tag 1 on-curve, 2 cubic
    control. Components are drawn from the glyph set at their offset."""

    def __init__(self, glyph_set, dx=0, dy=0):
        self.glyph_set = glyph_set
        self.dx, self.dy = dx, dy
        self.contours = []

    def moveTo(self, p):
        self.contours.append([(p[0] + self.dx, p[1] + self.dy, 1)])

    def lineTo(self, p):
        self.contours[-1].append((p[0] + self.dx, p[1] + self.dy, 1))

    def curveTo(self, *pts):
        for k, p in enumerate(pts):
            self.contours[-1].append((p[0] + self.dx, p[1] + self.dy, 1 if k == len(pts) - 1 else 2))

    def qCurveTo(self, *pts):
        raise ValueError("quadratic curve")

    def closePath(self):
        pass

    def endPath(self):
        pass

    def addComponent(self, name, transform):
        sub = _RecordPen(self.glyph_set, self.dx + transform[4], self.dy + transform[5])
        self.glyph_set[name].draw(sub)
        self.contours.extend(sub.contours)


def _records(contours, type2):
    """The engine's record of the contours: Type 2 drops a closing point equal
    to the contour's first point (whole units); both drop contours of one
    point (a moveto that nothing was drawn from)."""
    import math
    out = []
    for c in contours:
        c = list(c)
        if type2:
            if len(c) > 1 and math.floor(c[-1][0]) == math.floor(c[0][0]) and math.floor(c[-1][1]) == math.floor(c[0][1]):
                c.pop()
        if len(c) == 1:
            continue
        out.append(c)
    return out


def dump_outlines(path, glyph_set, order, type2, widths=None):
    """One line per glyph: index, advance, contour ends, then x y tag of each
    point ('x' for a glyph fontTools cannot draw)."""
    with open(path, "w") as f:
        for gid, name in enumerate(order):
            glyph = glyph_set[name]
            pen = _RecordPen(glyph_set)
            try:
                glyph.draw(pen)
            except Exception:  # noqa: BLE001 - fontTools refuses the program
                f.write("%d x\n" % gid)
                continue
            contours = _records(pen.contours, type2)
            ends, points, n = [], [], 0
            for c in contours:
                n += len(c)
                ends.append(str(n - 1))
                points.extend("%s %s %d" % (_num(x), _num(y), t) for x, y, t in c)
            width = widths[name] if widths else glyph.width
            f.write("%d %s|%s|%s\n" % (gid, _num(width), " ".join(ends), " ".join(points)))


def dump_afm_boxes(path, afm_path, glyph_set, order):
    """One line per glyph: index, the AFM file's width ('-' for a glyph it
    does not list), then the outline's exact box ('-' when it draws
    nothing)."""
    from fontTools.afmLib import AFM
    from fontTools.pens.boundsPen import BoundsPen
    afm = AFM(afm_path)
    listed = set(afm.chars())
    with open(path, "w") as f:
        for gid, name in enumerate(order):
            width = _num(afm[name][1]) if name in listed else "-"
            pen = BoundsPen(glyph_set)
            glyph_set[name].draw(pen)
            box = " ".join(_num(v) for v in pen.bounds) if pen.bounds else "-"
            f.write("%d %s %s\n" % (gid, width, box))


def dump_all(out):
    ref = os.path.join(out, "ref")
    otfs = [(os.path.join(URW_OTF, n + ".otf"), n) for n in urw_names()]
    otfs += [(os.path.join(CANTARELL, n + ".otf"), n) for n in cantarell_names()]
    otfs += [(os.path.join(out, n), n[:-4]) for n in ("cffops.otf", "cid-cff.otf")]
    for path, label in otfs:
        font = TTFont(path)
        widths = {g: m[0] for g, m in font["hmtx"].metrics.items()}
        dump_outlines(os.path.join(ref, label + ".outlines.txt"), font.getGlyphSet(), font.getGlyphOrder(), True,
                      widths)
    font = TTFont(os.path.join(out, "cff2.otf"))
    for k, location in enumerate(CFF2_LOCATIONS):
        dump_outlines(os.path.join(ref, "cff2.%d.outlines.txt" % k), font.getGlyphSet(location=location),
                      font.getGlyphOrder(), True)
    for name in urw_names() + ["t1ops"]:
        t1 = T1Font(os.path.join(out, name + ".pfb"))
        gs = t1.getGlyphSet()
        order = [n.decode("latin-1") if isinstance(n, bytes) else n for n in gs.keys()]
        dump_outlines(os.path.join(ref, name + ".t1.outlines.txt"), gs, order, False)
    for name in bitstream_names():
        t1 = T1Font(os.path.join(BITSTREAM_T1, name + ".pfb"))
        gs = t1.getGlyphSet()
        order = [n.decode("latin-1") if isinstance(n, bytes) else n for n in gs.keys()]
        dump_outlines(os.path.join(ref, name + ".t1.outlines.txt"), gs, order, False)
        dump_afm_boxes(os.path.join(ref, name + ".afm.boxes.txt"), os.path.join(BITSTREAM_T1, name + ".afm"), gs,
                       order)
