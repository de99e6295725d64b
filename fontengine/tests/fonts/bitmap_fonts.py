"""Bitmap test fonts: xfonts-base's PCF fonts, decompressed, and the BDF files
that pcf2bdf (an independent tool) makes of them, with reference values read
from those BDF texts here (and, for what pcf2bdf does not carry over whole,
the glyph count, first glyph metrics, font ascent and descent and the code
table, from the PCF tables themselves).

Reference, one tab-separated line per font in ref/xfonts-base.txt:
    name, then the BDF reader's description (family, cell width, cell height,
    pixel size, cell x offset, cell y offset, glyph count, complete glyph count,
    unicode, code count, code hash), then the PCF reader's (family, cell width,
    cell height, pixel size, cell x offset, cell y offset, glyph count, unicode,
    code count, code hash).
The code hash is FNV-1a (64-bit) over each (code: u32 LE, glyph: u16 LE) pair
in the reader's order. Properties, one per line in ref/xfonts-base.props.txt:
    name, property, "s" or "i", value.
"""
import concurrent.futures
import gzip
import os
import subprocess

PCF_DIR = "/usr/share/fonts/X11/misc"
WHITE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def pcf_names():
    return sorted(n[:-7] for n in os.listdir(PCF_DIR) if n.endswith(".pcf.gz"))


def _convert(args):
    name, out = args
    pcf = os.path.join(out, "pcf", name + ".pcf")
    with gzip.open(os.path.join(PCF_DIR, name + ".pcf.gz")) as src, open(pcf, "wb") as dst:
        dst.write(src.read())
    subprocess.run(["pcf2bdf", "-o", os.path.join(out, "pcf", name + ".bdf"), pcf], check=True)


def build_all(out):
    os.makedirs(os.path.join(out, "pcf"), exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        list(pool.map(_convert, [(n, out) for n in pcf_names()]))


def _fnv(pairs):
    h = 0xCBF29CE484222325
    for code, glyph in pairs:
        for b in code.to_bytes(4, "little") + glyph.to_bytes(2, "little"):
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _unicode(props):
    reg, enc = props.get("CHARSET_REGISTRY"), props.get("CHARSET_ENCODING")
    if not reg or not enc or reg[0] != "s" or enc[0] != "s" or not reg[1]:
        return False
    r = reg[1].lower()
    return (r == "iso8859" and enc[1] == "1") or (r == "iso646.1991" and enc[1] == "IRV") or r == "iso10646"


def _read_bdf(path):
    """The values of a pcf2bdf BDF file: lines, properties, glyphs."""
    text = open(path, encoding="utf-8").read()
    lines = [l.strip(WHITE) for l in text.split("\n")]
    lines = [l for l in lines if l]
    font = {"props": {}, "order": [], "glyphs": []}
    glyph = None
    in_props = False
    for line in lines:
        word = line.split()[0]
        if word == "STARTPROPERTIES":
            in_props = True
            continue
        if word == "ENDPROPERTIES":
            in_props = False
            continue
        if in_props:
            name, _, value = line.partition(" ")
            value = value.strip(WHITE)
            if value.startswith('"'):
                font["props"][name] = ("s", value.strip('"'))
            else:
                font["props"][name] = ("i", int(value))
            font["order"].append(name)
            continue
        if word == "FONT":
            font["font"] = line[5:].strip(WHITE)
        elif word == "SIZE":
            font["size"] = int(line.split()[1])
        elif word == "FONTBOUNDINGBOX":
            font["bbox"] = [int(v) for v in line.split()[1:5]]
        elif word == "STARTCHAR":
            glyph = {"enc": None, "bbx": None, "dwidth": 0}
        elif word == "ENCODING":
            glyph["enc"] = int(line.split()[1])
        elif word == "DWIDTH":
            glyph["dwidth"] = int(line.split()[1])
        elif word == "BBX":
            glyph["bbx"] = [int(v) for v in line.split()[1:5]]
        elif word == "ENDCHAR":
            font["glyphs"].append(glyph)
            glyph = None
    return font


def _pcf_tables(path):
    """The glyph count, first metric record, font ascent and descent, and
    (code, glyph) pairs of a PCF file."""
    import struct
    d = open(path, "rb").read()
    count = struct.unpack("<I", d[4:8])[0]
    tables = {}
    for i in range(count):
        kind, fmt, size, offset = struct.unpack("<4I", d[8 + 16 * i:24 + 16 * i])
        tables.setdefault(kind, (fmt, offset))

    def reader(kind):
        fmt, offset = tables[kind]
        own = struct.unpack("<I", d[offset:offset + 4])[0]
        order = ">" if own & 4 else "<"
        return own, offset, lambda f, at: struct.unpack(order + f, d[offset + at:offset + at + struct.calcsize(f)])

    fmt, off, rd = reader(4)
    if fmt & 0x100:
        glyphs = rd("H", 4)[0]
        lsb, rsb, width, ascent, descent = (b - 128 for b in d[off + 6:off + 11])
    else:
        glyphs = rd("I", 4)[0]
        lsb, rsb, width, ascent, descent, _ = rd("6h", 8)
    _, _, rd = reader(2)
    font_ascent, font_descent = rd("2i", 12)
    _, _, rd = reader(32)
    first_col, last_col, first_row, last_row = rd("4H", 4)
    glyphs = min(glyphs, 65534)
    codes = []
    cell = 14
    for r in range(first_row, last_row + 1):
        for c in range(first_col, last_col + 1):
            g = rd("H", cell)[0]
            cell += 2
            if g < glyphs:
                codes.append((r * 256 + c, g + 1))
    return glyphs, (lsb, rsb, width, ascent, descent), (font_ascent, font_descent), codes


def _describe(name, out):
    font = _read_bdf(os.path.join(out, "pcf", name + ".bdf"))
    props, glyphs = font["props"], font["glyphs"]
    # The BDF reader: file order, ordinal = index + 1.
    bdf_codes = [(g["enc"], i + 1) for i, g in enumerate(glyphs) if g["enc"] is not None and g["enc"] >= 0]
    pixel = props.get("PIXEL_SIZE")
    px = min(abs(pixel[1]), 32767) if pixel and pixel[0] == "i" and pixel[1] != 0 else max(font["size"], 1)
    w, h, xo, yo = font["bbox"]
    complete = sum(1 for g in glyphs if g["enc"] is not None and g["enc"] >= 0 and g["bbx"] is not None)
    bdf = [font["font"], w, h, px, xo, yo, max(len(glyphs), 1), complete, int(_unicode(props)), len(bdf_codes),
           _fnv(bdf_codes)]
    # The PCF reader: codes by row and column, glyph index + 1.
    count, (lsb, rsb, width, ascent, descent), (font_ascent, font_descent), pcf_codes = _pcf_tables(
        os.path.join(out, "pcf", name + ".pcf"))
    family = props["FAMILY_NAME"][1] if "FAMILY_NAME" in props and props["FAMILY_NAME"][0] == "s" else "PCF"
    cell_h = max(font_ascent + font_descent, ascent + descent, 1)
    pcf = [family, max(width, rsb - lsb, 1), cell_h, cell_h, lsb, -font_descent, count, int(_unicode(props)),
           len(pcf_codes), _fnv(pcf_codes)]
    line = "\t".join(str(v) for v in [name] + bdf + pcf)
    prop_lines = ["%s\t%s\t%s\t%s" % (name, p, props[p][0], props[p][1]) for p in font["order"]]
    return line, prop_lines


def dump_all(out):
    names = pcf_names()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(lambda n: _describe(n, out), names))
    with open(os.path.join(out, "ref", "xfonts-base.txt"), "w", encoding="utf-8") as f:
        for line, _ in results:
            f.write(line + "\n")
    with open(os.path.join(out, "ref", "xfonts-base.props.txt"), "w", encoding="utf-8") as f:
        for _, props in results:
            for p in props:
                f.write(p + "\n")
