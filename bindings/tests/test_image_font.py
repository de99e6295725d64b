"""ImageFont: construction, measuring and rendering, metadata, variations,
the font module functions, and the ImageDraw text methods."""
import glob
import io
import os
import subprocess
import sys
import threading
import warnings

import pytest

import _core_parallel as core
from _core_parallel import Image, ImageDraw, ImageFont
from checks import pixels, raises

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LIBERATION = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
INTER = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf"
NIMBUS_OTF = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"
EMOJI = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"
COMPLEX = "setting text direction, language or font features is not supported without a complex text layout engine"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def dejavu(size=20):
    return ImageFont.truetype(DEJAVU, size)


def inked(im):
    return any(pixels(im))


# ---------------------------------------------------------------------------
# Construction

def test_load_default():
    f = ImageFont.load_default()
    assert f.get_size() == 10.0
    assert f.glyphs == 116
    assert f.font_format == "TrueType"
    assert f.get_name()[1] == "Regular" and f.style == "Regular"
    assert f.is_scalable is True
    assert len(f._source_bytes()) == 12676
    assert ImageFont.load_default(None).get_size() == 10.0
    assert ImageFont.load_default(24).get_size() == 24.0
    assert f.getmetrics() == (f.ascent, f.descent)


def test_default_font_tables_by_fonttools(tmp_path):
    path = tmp_path / "default.ttf"
    path.write_bytes(ImageFont.load_default()._source_bytes())
    script = (
        "import sys\n"
        "from fontTools.ttLib import TTFont\n"
        "f = TTFont(sys.argv[1])\n"
        "print(f.sfntVersion == '\\x00\\x01\\x00\\x00', len(f.reader.tables), f['head'].unitsPerEm,\n"
        "      len(f.getGlyphOrder()), f['hhea'].ascent, f['hhea'].descent, f['hhea'].lineGap,\n"
        "      f['OS/2'].version, f['OS/2'].usWeightClass,\n"
        "      sorted((t.platformID, t.platEncID, t.format) for t in f['cmap'].tables),\n"
        "      sorted(f.getBestCmap()) == sorted(list(range(0x20, 0x7F)) + [0xA9, 0xAB, 0xB0, 0xB1, 0xB4, 0xB7, 0xBB,\n"
        "      0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x2039, 0x203A, 0x2044, 0x2122, 0xFB01, 0xFB02]),\n"
        "      f['name'].getDebugName(2), sorted(f.reader.tables))\n")
    out = subprocess.run([sys.executable if os.path.exists("/usr/bin/python3") is False else "/usr/bin/python3",
                          "-c", script, str(path)], capture_output=True, text=True, check=True).stdout
    assert out.startswith("True 15 1000 116 970 -230 0 3 400 [(0, 3, 4), (1, 0, 0), (3, 1, 4)] True Regular")
    for tag in ("GDEF", "GPOS", "GSUB", "OS/2", "cmap", "gasp", "glyf", "head", "hhea", "hmtx", "loca", "maxp",
                "name", "post"):
        assert "'%s'" % tag in out


def test_truetype_sources():
    data = read_bytes(DEJAVU)
    a = ImageFont.truetype(DEJAVU, 12)
    b = ImageFont.truetype(io.BytesIO(data), 12)
    c = ImageFont.truetype(DEJAVU.encode(), 12)
    import pathlib
    d = ImageFont.truetype(pathlib.Path(DEJAVU), 12)
    assert a.get_name() == b.get_name() == c.get_name() == d.get_name() == ("DejaVu Sans", "Book")
    assert a.getlength("Hello") == b.getlength("Hello")


@pytest.mark.parametrize("fp, exc, message", [
    (read_bytes(DEJAVU), ValueError, "embedded null byte"),
    (5, TypeError, "font must be a file path or file-like object"),
    ([1, 2], TypeError, "font must be a file path or file-like object"),
    ("/no/such/font.ttf", OSError, "cannot open resource"),
    ("/usr/share/fonts", OSError, "cannot open resource"),
    (b"\xff\xfe", ValueError, "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ab\xc3", ValueError, "incomplete utf-8 byte sequence from index 2"),
])
def test_truetype_path_errors(fp, exc, message):
    raises(exc, message, ImageFont.truetype, fp, 10)


def test_truetype_argument_errors():
    raises(ValueError, "font size must be greater than 0, not -1.5", ImageFont.truetype, DEJAVU, -1.5)
    raises(ValueError, "font size must be greater than 0, not 0", ImageFont.truetype, DEJAVU, 0)

    class Reader:
        called = False

        def read(self):
            Reader.called = True
            return read_bytes(DEJAVU)

    with pytest.raises(OverflowError):
        ImageFont.truetype(Reader(), 10, index=-1)
    assert not Reader.called
    raises(OSError, "invalid argument", ImageFont.truetype, Reader(), 10, index=2 ** 31)
    raises(OSError, "cannot open resource", ImageFont.truetype, io.BytesIO(b""), 10)
    with pytest.raises(TypeError):
        ImageFont.truetype(io.StringIO("text"), 10)
    with pytest.raises(TypeError):
        ImageFont()


def test_variants():
    f = dejavu(24)
    v = f.font_variant()
    assert v.get_size() == 24.0 and v.get_name() == f.get_name()
    assert f.font_variant(size=12).get_size() == 12.0
    other = f.font_variant_with_options(font_bytes=read_bytes(LIBERATION))
    assert other.get_name() == ("Liberation Sans", "Regular") and other.get_size() == 24.0
    assert f.font_variant_with_options()._source_bytes() == f._source_bytes()


def test_other_thread():
    f = dejavu()
    seen = []

    def use():
        try:
            f.getlength("a")
        except BaseException as e:  # noqa: B902
            seen.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert seen and seen[0].endswith(" is unsendable, but sent to another thread")
    assert f.getlength("a") > 0


# ---------------------------------------------------------------------------
# Measuring and rendering

def test_lengths_and_sizes():
    f = dejavu()
    assert f.getlength("") == 0
    assert f.getsize("") == ((0, 0), (0, 0))
    for text in ("Hello", "AV", "a b c", "\xe9t\xe9"):
        assert f.getlength(text) == 64 * f.getlength_with_options(text)
    assert f.getlength_with_options(b"abc") == f.getlength_with_options("abc")
    assert f.getbbox_with_options(123) == f.getbbox_with_options("123")
    assert f.getbbox_with_options(b"\xe9") == f.getbbox_with_options("\xe9")
    with pytest.raises(TypeError):
        f.getlength(b"abc")
    with pytest.raises(TypeError):
        f.getsize(b"abc")


@pytest.mark.parametrize("kwargs", [{"direction": "rtl"}, {"language": "en"}, {"features": ["liga"]},
                                    {"features": "liga"}, {"features": 5}])
def test_complex_layout_refused(kwargs):
    f = dejavu()
    for method in (f.getbbox_with_options, f.getlength_with_options, f.render_with_options,
                   f.getmask2_image_with_options, f.getmask_alpha_with_options):
        raises(KeyError, repr(COMPLEX), method, "a", **kwargs)


def test_render_start_and_limits():
    f = dejavu()
    for start in ([1, 2], (1, 2, 3), 3.7, "ab"):
        raises(TypeError, "render() argument 11 must be 2-item sequence, not float", f.render_with_options, "a",
               start=start)
    im, _ = f.render_with_options("a", start=(1, 2))
    assert im.mode == "L"
    raises(KeyError, repr(COMPLEX), f.render_with_options, "a", start=3.7, direction="rtl")
    with pytest.raises(TypeError):
        f.getbbox_with_options("a", stroke_width=None)
    long = "a" * 1000001
    for method in (f.getlength, f.getbbox_with_options, f.getlength_with_options, f.render_with_options):
        raises(ValueError, "too many characters in string", method, long)
    assert f.getlength("a" * 1000000) > 0


def test_anchors_and_strokes():
    f = dejavu()
    raises(ValueError, "bad anchor specified: xx", f.getbbox_with_options, "a", anchor="xx")
    raises(ValueError, "bad anchor specified: l", f.getbbox_with_options, "a", anchor="l")
    plain = f.getbbox_with_options("Ab")
    grown = f.getbbox_with_options("Ab", stroke_width=3)
    assert grown == (plain[0] - 3, plain[1] - 3, plain[2] + 3, plain[3] + 3)
    im, off = f.render_with_options("", stroke_width=1.5)
    assert im.size == (3, 3)
    fast, _ = f.getmask2_image_with_options("O")
    stroked, _ = f.getmask2_image_with_options("O", stroke_width=2)
    assert stroked.size == (fast.size[0] + 4, fast.size[1] + 4)


def test_mask_images():
    f = dejavu()
    im = f.getmask_alpha_with_options("Hi", mode="RGBA")
    assert im.mode == "RGBA"
    assert f.getmask_alpha_with_options("Hi").mode == "L"
    a = f.getmask2_image_with_options("Hi", has_args=True, has_kwargs=True)
    b = f.getmask2_image_with_options("Hi")
    assert a[1] == b[1] and pixels(a[0]) == pixels(b[0])
    bytes_road = f.getmask2_image_with_options(b"Hi\xe9")
    str_road = f.getmask2_image_with_options("Hi\xe9")
    assert bytes_road[1] == str_road[1] and pixels(bytes_road[0]) == pixels(str_road[0])
    turned = f.get_transposed_mask_image("Hi", "ROTATE_90")
    flat = f.get_transposed_mask_image("Hi", None)
    assert turned.mode == "L" and turned.size == (flat.size[1], flat.size[0])
    raises(ValueError, "Unknown transpose method: SIDEWAYS. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, "
           "ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE.", f.get_transposed_mask_image, "Hi", "SIDEWAYS")


def test_metadata():
    f = dejavu(24)
    assert f.get_size() == 24.0
    assert (f.ascent, f.descent) == f.getmetrics()
    assert f.x_ppem == f.y_ppem == 24
    assert f.height > 0 and f.glyphs > 1000
    assert f.has_variations() is False


# ---------------------------------------------------------------------------
# Variations

def test_static_font_variations_refused():
    f = dejavu()
    for method, args in ((f.getvaraxes, ()), (f.getvarnames, ()), (f.get_variation_axes, ()),
                         (f.get_variation_names, ()), (f.set_variation_by_name, ("Bold",)),
                         (f.set_variation_by_axes, ([1.0],))):
        raises(OSError, "invalid argument", method, *args)


def test_variable_font():
    f = ImageFont.truetype(INTER, 20)
    assert f.has_variations() is True
    axes = f.get_variation_axes()
    assert list(axes[0]) == ["minimum", "default", "maximum", "name"]
    assert axes[0] == {"minimum": 100, "default": 400, "maximum": 900, "name": b"Weight"}
    names = f.get_variation_names()
    raw = f.getvarnames()
    assert names[0] == b"Thin" and raw[0] == "Thin".encode("utf-16-be")
    assert f.getvaraxes()[0]["name"] == "Weight".encode("utf-16-be")
    regular = f.getlength("Hamburg")
    f.set_variation_by_name("Bold")
    assert f.style == "Bold"
    bold = f.getlength("Hamburg")
    assert bold > regular
    f.set_variation_by_name(b"Bold")
    raises(AttributeError, "'int' object has no attribute 'encode'", f.set_variation_by_name, 5)
    raises(ValueError, "b'Nope' is not in list", f.set_variation_by_name, "Nope")
    raises(TypeError, "argument must be a list", f.set_variation_by_axes, (400, 0))
    raises(TypeError, "argument must be a list", f.set_variation_by_axes, ["400"])
    f.setvaraxes((400, 0))
    assert f.getlength("Hamburg") == regular
    # After another move, the same name applies again.
    f.set_variation_by_name("Bold")
    assert f.getlength("Hamburg") == bold
    f.setvarname(0)
    assert f.getlength("Hamburg") == regular
    f.set_variation_by_name("Bold")
    assert f.getlength("Hamburg") == bold
    n = len(f.getvarnames())
    raises(OSError, "invalid argument", f.setvarname, n + 1)
    raises(OSError, "invalid argument", f.setvarname, -1)
    f.setvarname(3)
    assert f.style == raw[2].decode("utf-16-be")


# A gvar font whose one glyph is a 200 x 700 unit bar that the weight axis
# widens by 400 units (outline and advance), with three named instances: at
# 100 pixels per 1000 units every width is a whole number of pixels.
GVAR_BAR = (
    "import sys\n"
    "from fontTools.fontBuilder import FontBuilder\n"
    "from fontTools.pens.ttGlyphPen import TTGlyphPen\n"
    "from fontTools.ttLib.tables.TupleVariation import TupleVariation\n"
    "fb = FontBuilder(1000, isTTF=True)\n"
    "fb.setupGlyphOrder(['.notdef', 'A'])\n"
    "fb.setupCharacterMap({65: 'A'})\n"
    "p = TTGlyphPen(None)\n"
    "p.moveTo((0, 0)); p.lineTo((0, 700)); p.lineTo((200, 700)); p.lineTo((200, 0)); p.closePath()\n"
    "fb.setupGlyf({'.notdef': TTGlyphPen(None).glyph(), 'A': p.glyph()})\n"
    "fb.setupHorizontalMetrics({'.notdef': (500, 0), 'A': (200, 0)})\n"
    "fb.setupHorizontalHeader(ascent=800, descent=-200)\n"
    "fb.setupNameTable({'familyName': 'Bar', 'styleName': 'Thin'})\n"
    "fb.setupOS2(); fb.setupPost()\n"
    "fb.setupFvar([('wght', 100, 100, 900, 'Weight')], [dict(location={'wght': 100}, stylename='Thin'),\n"
    "    dict(location={'wght': 500}, stylename='Medium'), dict(location={'wght': 900}, stylename='Black')])\n"
    "d = [(0, 0), (0, 0), (400, 0), (400, 0), (0, 0), (400, 0), (0, 0), (0, 0)]\n"
    "fb.setupGvar({'A': [TupleVariation({'wght': (0, 1.0, 1.0)}, d)]})\n"
    "fb.save(sys.argv[1])\n")


def test_variation_coordinates_give_exact_outlines(tmp_path):
    path = tmp_path / "bar.ttf"
    subprocess.run(["/usr/bin/python3", "-c", GVAR_BAR, str(path)], check=True)
    f = ImageFont.truetype(str(path), 100)

    def bar():
        m, off = f.getmask2_image_with_options("A")
        data = pixels(m)
        return m.size, off, set(data), f.getlength("A"), f.getbbox_with_options("A")

    # Width 20 + 40 x (weight - 100) / 800 pixels, fully covered, 70 high;
    # each move leaves nothing of the coordinates before it.
    for weight, width in ((100, 20), (300, 30), (900, 60), (500, 40), (100, 20)):
        f.set_variation_by_axes([weight])
        assert bar() == ((width, 70), (0, 10), {255}, width * 64, (0.0, 10.0, float(width), 80.0)), weight
    # A named instance gives the outline of its coordinates; the default
    # instance (0) the default outline.
    for name, width in (("Medium", 40), ("Black", 60)):
        f.set_variation_by_name(name)
        assert f.style == name
        assert bar()[0] == (width, 70)
    f.setvarname(0)
    assert bar()[0] == (20, 70)
    # Through ImageDraw.text too: the drawn bar has the instance's width.
    f.set_variation_by_name("Black")
    d = ImageDraw(Image.new("L", (80, 90)))
    d.text((5, 0), "A", font=f, fill=255)
    data = pixels(d.image)
    assert sum(1 for v in data if v == 255) == 60 * 70 and set(data) == {0, 255}


def test_type1_multiple_master_axes(tmp_path):
    # A two-axis Multiple Master Type 1 font (four masters) made by the font
    # engine's test builder: its axes come from the engine's multiple-master
    # query with empty names; the OpenType variation description stays empty.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = tmp_path / "mm.pfb"
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]); import postscript_fonts as ps\n"
        "mm = ('/BlendAxisTypes [/Weight /Width] def\\n/BlendDesignPositions [[0 0] [1 0] [0 1] [1 1]] def\\n'\n"
        "      '/BlendDesignMap [[[100 0] [900 1]] [[50 0] [200 1]]] def\\n/WeightVector [1 0 0 0] def\\n')\n"
        "box = [0, 600, 'hsbw', 100, 0, 'rmoveto', 400, 0, 'rlineto', 0, 700, 'rlineto', -400, 0, 'rlineto',\n"
        "       'closepath', 'endchar']\n"
        "data = ps.t1_font('MMTest', [('.notdef', [0, 500, 'hsbw', 'endchar']), ('A', box)], ps.STANDARD_SUBRS,\n"
        "                  extra_clear=mm)\n"
        "open(sys.argv[2], 'wb').write(data)\n")
    subprocess.run(["/usr/bin/python3", "-c", script, os.path.join(root, "fontengine", "tests", "fonts"), str(path)],
                   check=True)
    f = ImageFont.truetype(str(path), 100)
    assert f.font_format == "Type 1"
    assert f.get_name() == ("MMTest Family", "Bold")
    assert f.has_variations() is True
    with pytest.raises(KeyError) as e:
        f.get_variation_axes()
    assert e.value.args == ("name",)
    assert f.get_variation_names() == []
    assert f.getvarnames() == []
    # The defaults are the design coordinates of the weight vector (all of
    # the first master: the minima), then of the coordinates set.
    assert f.getvaraxes() == [{"minimum": 100, "default": 100, "maximum": 900, "name": b""},
                              {"minimum": 50, "default": 50, "maximum": 200, "name": b""}]
    f.set_variation_by_axes([500, 100])
    assert [a["default"] for a in f.getvaraxes()] == [500, 100]
    f.setvaraxes([900, 200])
    assert [a["default"] for a in f.getvaraxes()] == [900, 200]
    raises(ValueError, "b'Bold' is not in list", f.set_variation_by_name, "Bold")
    # The glyph (a 400 x 700 unit box) still measures and draws.
    m, off = f.getmask2_image_with_options("A")
    assert m.size == (60, 70) and sum(pixels(m)) == 40 * 70 * 255
    assert f.getlength("A") == 60 * 64



def test_axis_values_truncate(tmp_path):
    path = tmp_path / "var.ttf"
    script = (
        "import sys\n"
        "from fontTools.fontBuilder import FontBuilder\n"
        "from fontTools.pens.ttGlyphPen import TTGlyphPen\n"
        "fb = FontBuilder(1000, isTTF=True)\n"
        "fb.setupGlyphOrder(['.notdef', 'A'])\n"
        "fb.setupCharacterMap({65: 'A'})\n"
        "p = TTGlyphPen(None); p.moveTo((0, 0)); p.lineTo((500, 700)); p.lineTo((500, 0)); p.closePath()\n"
        "fb.setupGlyf({'.notdef': TTGlyphPen(None).glyph(), 'A': p.glyph()})\n"
        "fb.setupHorizontalMetrics({'.notdef': (500, 0), 'A': (600, 0)})\n"
        "fb.setupHorizontalHeader(ascent=800, descent=-200)\n"
        "fb.setupNameTable({'familyName': 'Var', 'styleName': 'Regular'})\n"
        "fb.setupOS2(); fb.setupPost()\n"
        "fb.setupFvar([('opsz', 8.5, 12.25, 72, 'Optical')], [\n"
        "    dict(location={'opsz': 12.25}, stylename='Regular'),\n"
        "    dict(location={'opsz': 72}, stylename='Display'),\n"
        "    dict(location={'opsz': 8.5}, stylename='Regular')])\n"
        "fb.save(sys.argv[1])\n")
    subprocess.run(["/usr/bin/python3", "-c", script, str(path)], check=True)
    f = ImageFont.truetype(str(path), 20)
    assert f.get_variation_axes() == [{"minimum": 8, "default": 12, "maximum": 72, "name": b"Optical"}]
    assert f.get_variation_names() == [b"Regular", b"Display"]
    assert len(f.getvarnames()) == 3


# ---------------------------------------------------------------------------
# Module functions

def test_module_font_functions():
    r = core.imagefont_normalize_bbox((1.0, 2.5, 3.0, -0.0))
    assert r == (1, 2.5, 3, 0) and [type(v) for v in r] == [int, float, int, int]
    assert core.imagefont_normalize_bbox((1e19, 0.0, 0.0, 0.0))[0] == 9223372036854775807
    nan = core.imagefont_normalize_bbox((float("nan"), float("inf"), 0.0, 0.0))
    assert type(nan[0]) is float and type(nan[1]) is float
    with pytest.raises(TypeError):
        core.imagefont_normalize_bbox([1, 2, 3, 4])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for v in (None, 0, 2, "complex"):
            assert core.imagefont_normalize_layout_engine(v) == "BASIC"
        assert not seen
        assert core.imagefont_normalize_layout_engine(1) == "BASIC"
        assert core.imagefont_normalize_layout_engine(True) == "BASIC"
        assert len(seen) == 2 and seen[0].category is UserWarning
        assert str(seen[0].message) == ("Complex layout was requested, but complex layout is not available. "
                                        "Falling back to basic layout.")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            core.imagefont_normalize_layout_engine(1)
    assert core.transposed_font_bbox((10, 20, 110, 70), None) == (0, 0, 100, 50)
    assert core.transposed_font_bbox((10, 20, 110, 70), "ROTATE_180") == (0, 0, 100, 50)
    assert core.transposed_font_bbox((10, 20, 110, 70), "ROTATE_90") == (0, 0, 50, 100)
    assert core.transposed_font_bbox((10, 20, 110, 70), "ROTATE_270") == (0, 0, 50, 100)
    assert core.transposed_font_bbox((10, 20, 110, 70), "rotate_90") == (0, 0, 100, 50)
    with pytest.raises(TypeError):
        core.transposed_font_bbox((10, 20, 110, 70), 2)
    assert core.transposed_font_orientation(2) == "ROTATE_90"
    assert core.transposed_font_orientation(7) is None
    assert core.transposed_font_orientation(-1) is None
    assert core.transposed_font_orientation("anything") == "anything"
    assert core.transposed_font_orientation(2.0) is None
    assert core.transposed_font_orientation(None) is None
    raises(ValueError, "text length is undefined for text rotated by 90 or 270 degrees",
           core.validate_transposed_font_length, "ROTATE_270")
    assert core.validate_transposed_font_length("ROTATE_180") is None
    assert core.validate_transposed_font_length(None) is None


# ---------------------------------------------------------------------------
# ImageDraw text

def test_draw_text_default_font_and_position():
    d = ImageDraw(Image.new("RGB", (60, 30)))
    d.text((0, 0), "Hi")
    assert inked(d.image)
    ten = ImageDraw(Image.new("RGB", (60, 30)))
    ten.text((0, 0), "Hi", font=ImageFont.load_default())
    assert pixels(ten.image) == pixels(d.image)
    a = ImageDraw(Image.new("L", (60, 30)))
    a.text((10.9, -0.5), "Hi", font=dejavu(), fill=255)
    b = ImageDraw(Image.new("L", (60, 30)))
    b.text((10, 0), "Hi", font=dejavu(), fill=255)
    assert pixels(a.image) == pixels(b.image)
    with pytest.raises(TypeError):
        d.text((0, 0), "Hi", font_size=12)
    with pytest.raises(TypeError):
        d.text((0, 0), "Hi", font=core.KvxFont.load_default())


def test_textbbox_and_length():
    f = dejavu()
    d = ImageDraw(Image.new("RGB", (60, 30)))
    box = f.getbbox_with_options("Hello")
    assert d.textbbox((5, 7), "Hello", font=f) == (int(box[0]) + 5, int(box[1]) + 7, int(box[2]) + 5,
                                                    int(box[3]) + 7)
    with pytest.raises(TypeError):
        d.textbbox((10.5, 0), "Hello", font=f)
    assert d.textbbox((0, 0), "Hello", font_size=24) == d.textbbox((0, 0), "Hello",
                                                                    font=ImageFont.load_default(24))
    raises(ValueError, "anchor must be a 2 character string", d.textbbox, (0, 0), "Hi", font=f, anchor="abc")
    assert d.textlength(b"\xe9t\xe9", font=f) == d.textlength("\xe9t\xe9", font=f)
    assert d.textlength("Hello", font=f) == f.getlength_with_options("Hello")
    raises(KeyError, repr(COMPLEX), d.textlength, "Hello", font=f, features=5)
    raises(KeyError, repr(COMPLEX), d.text, (0, 0), "Hello", font=f, direction="rtl")
    L = ImageDraw(Image.new("L", (10, 10)))
    for method in (L.textbbox, L.text):
        raises(ValueError, "Embedded color supported only in RGB and RGBA modes", method, (0, 0), "x",
               embedded_color=True)
    raises(ValueError, "Embedded color supported only in RGB and RGBA modes", L.textlength, "x",
           embedded_color=True)
    with pytest.raises(TypeError):
        d.multiline_textbbox((0, 0), "a\nb", spacing=None)
    with pytest.raises(TypeError):
        d.multiline_textbbox((0, 0), "a\nb", align=None)


def test_multiline_positions():
    f = dejavu()
    d = ImageDraw(Image.new("L", (60, 120)))
    d.multiline_text((0, 0), "A\n\nB", font=f, fill=255)
    e = ImageDraw(Image.new("L", (60, 120)))
    e.text((0, 0), "A", font=f, fill=255)
    h = f.getmask2_image_with_options("A")[0].size[1]
    e.text((0, h + 4 + 10 + 4), "B", font=f, fill=255)
    assert pixels(d.image) == pixels(e.image)
    s = ImageDraw(Image.new("L", (60, 120)))
    s.multiline_text((0, 0), "A\n\nB", font=f, fill=255, spacing=None)
    assert pixels(s.image) == pixels(d.image)


@pytest.mark.parametrize("mode, fill, expect", [
    ("RGB", (255, 255, 255), "RGB"), ("RGBA", (255, 0, 0, 255), "RGBA"), ("L", 255, "L"), ("1", 1, "1"),
    ("P", 3, "P"), ("LA", (255, 255), "LA"), ("CMYK", None, "CMYK"), ("PA", None, "RGBA"),
    ("RGBX", None, "RGBA"), ("I;16", 1000, "I;16"), ("I", 5, "I"), ("F", 1.0, "F"),
])
def test_text_modes(mode, fill, expect):
    d = ImageDraw(Image.new(mode, (40, 30)))
    d.text((2, 2), "H", font=dejavu(), fill=fill)
    assert d.image.mode == expect


def test_rgb_pixels_exact():
    d = ImageDraw(Image.new("RGB", (40, 30)))
    d.text((0, 0), "H", font=dejavu(24), fill=(10, 200, 30))
    data = pixels(d.image)
    triples = {tuple(data[i:i + 3]) for i in range(0, len(data), 3)}
    assert (10, 200, 30) in triples and (0, 0, 0) in triples
    # An Image taken from the context keeps its pixels when drawing goes on.
    snap = d.image
    before = pixels(snap)
    d.text((20, 0), "H", font=dejavu(24), fill=(255, 255, 255))
    assert pixels(snap) == before
    assert pixels(d.image) != before


@pytest.mark.parametrize("path", [DEJAVU, LIBERATION, INTER, NIMBUS_OTF])
def test_real_fonts_draw(path):
    f = ImageFont.truetype(path, 18)
    assert f.getlength("Hamburg") > 0
    d = ImageDraw(Image.new("RGB", (120, 40)))
    d.text((2, 2), "Hamburg", font=f, fill=(255, 255, 255))
    assert inked(d.image)


def test_type1_and_emoji_open():
    for path in sorted(glob.glob("/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb")):
        f = ImageFont.truetype(path, 16)
        assert f.font_format == "Type 1"
        assert f.getlength("Hamburg") > 0
    emoji = ImageFont.truetype(EMOJI, 109)
    assert emoji.get_name() == ("Noto Color Emoji", "Regular")
    assert emoji.getlength("\U0001F600") > 0
    d = ImageDraw(Image.new("RGB", (150, 150)))
    d.text((0, 0), "\U0001F600", font=emoji, embedded_color=True)


def test_pcf_opens_with_names_and_metrics():
    paths = sorted(glob.glob("/usr/share/fonts/X11/misc/*.pcf.gz"))
    if not paths:
        pytest.skip("no PCF fonts installed")
    import gzip
    data = gzip.decompress(read_bytes(paths[0]))
    try:
        f = ImageFont.truetype(io.BytesIO(data), 20)
    except OSError as e:
        # A bitmap font opens only at one of its strike sizes.
        assert str(e) == "invalid pixel size"
        return
    assert f.font_format == "PCF"
    assert f.get_name()[0]


def test_pcf_names_and_metrics_match_pcf2bdf():
    # xfonts-base PCF fonts at their own pixel size: family name and
    # ascent/descent as the independent pcf2bdf reads them from the file;
    # bitmap faces carry no style of their own ("Regular").
    import gzip
    import re
    import shutil
    if not shutil.which("pcf2bdf"):
        pytest.skip("pcf2bdf not installed")
    paths = sorted(glob.glob("/usr/share/fonts/X11/misc/*-ISO8859-1.pcf.gz"))
    if not paths:
        pytest.skip("no PCF fonts installed")
    checked = 0
    for path in paths:
        data = gzip.decompress(read_bytes(path))
        bdf = subprocess.run(["pcf2bdf"], input=data, capture_output=True, check=True).stdout.decode("latin-1")
        props = dict(re.findall(r'^(FAMILY_NAME|PIXEL_SIZE|FONT_ASCENT|FONT_DESCENT) "?([^"\n]*)"?$', bdf, re.M))
        if len(props) != 4:
            continue
        f = ImageFont.truetype(io.BytesIO(data), int(props["PIXEL_SIZE"]))
        assert f.font_format == "PCF", path
        assert f.get_name() == (props["FAMILY_NAME"], "Regular"), path
        assert f.getmetrics() == (int(props["FONT_ASCENT"]), int(props["FONT_DESCENT"])), path
        checked += 1
    assert checked >= 5


def test_type1_pfa_refused_pfb_read():
    # Type 1 fonts are read from PFB segments; the hexadecimal PFA form
    # (URW's .t1 files) has no binary eexec segment and is refused.
    pfa = sorted(glob.glob("/usr/share/fonts/type1/urw-base35/*.t1"))
    pfb = sorted(glob.glob("/usr/share/fonts/X11/Type1/*.pfb"))
    if not pfa or not pfb:
        pytest.skip("URW Type 1 fonts not installed")
    raises(OSError, "broken file", ImageFont.truetype, pfa[0], 16)
    f = ImageFont.truetype(pfb[0], 16)
    assert f.font_format == "Type 1"
    d = ImageDraw(Image.new("L", (60, 30)))
    d.text((2, 2), "Hab", font=f, fill=255)
    assert inked(d.image)


def test_colour_png_emoji_draw_without_error():
    # NotoColorEmoji's CBDT glyphs are PNG images (format 17), which the font
    # engine does not decode: the glyph is a bitmap glyph without image, so
    # it measures by its metrics and draws no ink, in every colour mode.
    emoji = ImageFont.truetype(EMOJI, 109)
    assert emoji.font_format == "TrueType"
    assert emoji.getlength("\U0001F600") > 0
    for mode in ("RGB", "RGBA"):
        im = Image.new(mode, (140, 140))
        d = ImageDraw(im)
        d.text((0, 0), "\U0001F600", font=emoji, embedded_color=True)
        assert not inked(d.image)
    raises(OSError, "invalid pixel size", ImageFont.truetype, EMOJI, 20)


def test_bgra_strike_keeps_its_colours(tmp_path):
    # The font engine's test builder makes a CBLC/CBDT font whose one strike
    # (16 ppem) holds 32-bit premultiplied BGRA images; its reference lists
    # every image's words (B, G, R, A from the high byte down).
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    font_path, ref_path = tmp_path / "colour.ttf", tmp_path / "colour.txt"
    subprocess.run(["/usr/bin/python3", "-c",
                    "import sys; sys.path.insert(0, sys.argv[1]); import fonts_build; "
                    "fonts_build.bitmap_font(sys.argv[2], True, sys.argv[3])",
                    os.path.join(root, "fontengine", "tests", "fonts"), str(font_path), str(ref_path)], check=True)
    words = None
    for line in read_bytes(ref_path).decode().splitlines():
        parts = line.split()
        if parts[2] == "1":  # glyph 1, mapped from "A"
            words = [int(v) for v in parts[6].split(",")]
    f = ImageFont.truetype(str(font_path), 16)
    im, _ = f.render_with_options("A", mode="RGBA")
    assert im.mode == "RGBA"
    data = pixels(im)
    got = sorted(tuple(data[i:i + 4]) for i in range(0, len(data), 4) if data[i + 3])
    want = []
    for w in words:
        b, g, r, a = w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255
        if a:
            want.append((min(255, r * 255 // a), min(255, g * 255 // a), min(255, b * 255 // a), a))
    assert got == sorted(want)


# ---------------------------------------------------------------------------
# Text drawn by drawing mode, pixel by pixel against the text mask

def placed_mask(font, text, x, y, size):
    """The coverage at each image pixel of `text` drawn at (x, y): a dict
    {(i, j): a} of the covered pixels inside an image of `size`."""
    mask, (ox, oy) = font.getmask2_image_with_options(text)
    w, h = mask.size
    data = pixels(mask)
    out = {}
    for j in range(h):
        for i in range(w):
            a = data[j * w + i]
            px, py = x + ox + i, y + oy + j
            if a and 0 <= px < size[0] and 0 <= py < size[1]:
                out[(px, py)] = a
    return out


def blend(d, k, a):
    return (k * a + d * (255 - a) + 127) // 255


@pytest.mark.parametrize("mode, background, fill, expect", [
    # Each channel blends with the ink by coverage.
    ("RGB", (0, 0, 0), (10, 200, 30), lambda a, d: tuple(blend(v, k, a) for v, k in zip(d, (10, 200, 30)))),
    ("L", 40, 200, lambda a, d: (blend(d[0], 200, a),)),
    # The ink's colour exactly; only the alpha mixes.
    ("RGBA", (0, 0, 0, 0), (255, 0, 0, 255), lambda a, d: (255, 0, 0, blend(d[3], 255, a))),
    # Over alpha 0 the grey is the ink's at any coverage.
    ("LA", (0, 0), (128, 255), lambda a, d: (128, blend(d[1], 255, a))),
    ("1", 0, 1, lambda a, d: (255,)),
])
def test_text_pixels_by_mode(mode, background, fill, expect):
    f = dejavu(20)
    size = (50, 30)
    d = ImageDraw(Image.new(mode, size, background))
    d.text((3, 2), "Ag", font=f, fill=fill)
    assert d.image.mode == mode
    bands = len(mode) if mode not in ("1",) else 1
    data = pixels(d.image)
    base = pixels(Image.new(mode, size, background))
    covered = placed_mask(f, "Ag", 3, 2, size) if mode != "1" else None
    if mode == "1":
        # Rendered without anti-aliasing: every covered pixel is 255.
        assert set(data) == {0, 255} and 255 in data
        return
    assert covered and any(a < 255 for a in covered.values())
    for j in range(size[1]):
        for i in range(size[0]):
            at = (j * size[0] + i) * bands
            old = tuple(base[at:at + bands])
            want = expect(covered[(i, j)], old) if (i, j) in covered else old
            assert tuple(data[at:at + bands]) == want, (i, j)


@pytest.mark.parametrize("mode, background, fill, ink", [
    ("RGBa", (100, 50, 20, 128), (0, 255, 0, 255), (0, 255, 0)), ("RGBX", (1, 2, 3, 7), (0, 255, 0, 255), (0, 255, 0)),
    ("LAB", (60, 140, 100), (0, 255, 0), (0, 255, 0)), ("PA", (3, 200), (5, 255), None),
])
def test_text_on_converted_modes_keeps_their_colours(mode, background, fill, ink):
    # The "RGBA" result holds the image's colours as the mode conversion gives
    # them (unpremultiplied, X as opaque, palette colours, LAB as RGB), not
    # the storage bytes.
    f = dejavu(20)
    size = (40, 30)
    im = Image.new(mode, size, background)
    want = pixels(im.convert("RGBA"))
    d = ImageDraw(im)
    d.text((2, 2), "H", font=f, fill=fill)
    assert d.image.mode == "RGBA"
    data = pixels(d.image)
    covered = placed_mask(f, "H", 2, 2, size)
    assert covered
    for j in range(size[1]):
        for i in range(size[0]):
            at = (j * size[0] + i) * 4
            got, old = tuple(data[at:at + 4]), tuple(want[at:at + 4])
            a = covered.get((i, j))
            if a is None:
                assert got == old, (i, j)
            elif ink is None:
                assert got[3] == 255, (i, j)
            else:
                assert got == tuple(blend(o, k, a) for o, k in zip(old, ink)) + (255,), (i, j)


def test_multiline_line_heights_from_the_box():
    # With a stroke, and on "P" images, each line moves down by the height of
    # the line's text box, not of its drawn mask.
    f = dejavu(20)
    box = f.getbbox_with_options("A")
    h = int(box[3] - box[1])
    for mode, fill, kwargs in (("L", 255, {"stroke_width": 1}), ("P", 5, {})):
        d = ImageDraw(Image.new(mode, (60, 120)))
        d.multiline_text((0, 0), "A\nB", font=f, fill=fill, spacing=4, **kwargs)
        e = ImageDraw(Image.new(mode, (60, 120)))
        e.text((0, 0), "A", font=f, fill=fill, **kwargs)
        e.text((0, h + 4), "B", font=f, fill=fill, **kwargs)
        assert pixels(d.image) == pixels(e.image), mode
    # x NaN draws at x 0.
    d = ImageDraw(Image.new("L", (60, 40)))
    d.multiline_text((float("nan"), 0), "A", font=f, fill=255)
    e = ImageDraw(Image.new("L", (60, 40)))
    e.multiline_text((0, 0), "A", font=f, fill=255)
    assert pixels(d.image) == pixels(e.image)


def test_coordinates_beyond_the_fixed_range_saturate(tmp_path):
    # 40,000 units is beyond the 16.16 range: it reaches the face as the
    # largest coordinate (clamped to the axis maximum), -40,000 as the
    # smallest, never both as the smallest.
    path = tmp_path / "bar.ttf"
    subprocess.run(["/usr/bin/python3", "-c", GVAR_BAR, str(path)], check=True)
    f = ImageFont.truetype(str(path), 100)
    f.set_variation_by_axes([40000])
    assert f.getmask2_image_with_options("A")[0].size == (60, 70)
    f.set_variation_by_axes([-40000])
    assert f.getmask2_image_with_options("A")[0].size == (20, 70)
    f.setvaraxes([1e30])
    assert f.getlength("A") == 60 * 64


def test_bgra_strike_drawn_in_its_colours(tmp_path):
    # ImageDraw.text with embedded_color composites the strike's own colours:
    # each channel blends by the pixel's alpha; on "RGBA" the alpha mixes
    # with the ink's alpha.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    font_path = tmp_path / "colour.ttf"
    subprocess.run(["/usr/bin/python3", "-c",
                    "import sys; sys.path.insert(0, sys.argv[1]); import fonts_build; "
                    "fonts_build.bitmap_font(sys.argv[2], True, sys.argv[3])",
                    os.path.join(root, "fontengine", "tests", "fonts"), str(font_path), str(tmp_path / "ref.txt")],
                   check=True)
    f = ImageFont.truetype(str(font_path), 16)
    mask, (ox, oy) = f.render_with_options("A", mode="RGBA")
    m, (w, h) = pixels(mask), mask.size
    for mode, fill in (("RGB", (0, 0, 255)), ("RGBA", (0, 0, 255, 255))):
        n = len(mode)
        d = ImageDraw(Image.new(mode, (30, 30)))
        d.text((5, 5), "A", font=f, embedded_color=True, fill=fill)
        data = pixels(d.image)
        seen = 0
        for j in range(h):
            for i in range(w):
                r, g, b, a = m[(j * w + i) * 4:(j * w + i) * 4 + 4]
                at = ((5 + oy + j) * 30 + 5 + ox + i) * n
                want = tuple(blend(0, k, a) for k in (r, g, b)) + ((blend(0, 255, a),) if n == 4 else ())
                assert tuple(data[at:at + n]) == want, (mode, i, j)
                seen += a > 0
        assert seen > 10


def test_reentrant_setter_and_drop_on_another_thread():
    # A setter called while the font is borrowed (from the iteration of the
    # font_bytes of a variant) is refused; the font stays usable.
    f = ImageFont.truetype(INTER, 20)
    inner = []

    class Bytes:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            try:
                f.set_variation_by_axes([500.0])
            except RuntimeError as e:
                inner.append(str(e))
                raise
            return 0

    raises(RuntimeError, "Already borrowed", f.font_variant_with_options, font_bytes=Bytes())
    assert inner == ["Already borrowed"]
    assert f.getlength("Hamburg") > 0
    # Dropped on another thread: reported, not released there.
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
    try:
        held = [ImageFont.truetype(DEJAVU, 12)]
        t = threading.Thread(target=held.pop)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and seen[0].endswith("PyFont is unsendable, but is being dropped on another thread")


# Two bars of different widths; "A" maps to the narrow one in the (3, 1)
# format 4 subtable and to the wide one in the (3, 10) format 12 subtable
# (the latter left out when argv[2] is "bmp").
TWO_CMAPS = (
    "import sys\n"
    "from fontTools.fontBuilder import FontBuilder\n"
    "from fontTools.pens.ttGlyphPen import TTGlyphPen\n"
    "from fontTools.ttLib.tables._c_m_a_p import CmapSubtable\n"
    "fb = FontBuilder(1000, isTTF=True)\n"
    "fb.setupGlyphOrder(['.notdef', 'narrow', 'wide'])\n"
    "fb.setupCharacterMap({65: 'narrow'})\n"
    "def bar(w):\n"
    "    p = TTGlyphPen(None); p.moveTo((0, 0)); p.lineTo((0, 700)); p.lineTo((w, 700)); p.lineTo((w, 0))\n"
    "    p.closePath(); return p.glyph()\n"
    "fb.setupGlyf({'.notdef': TTGlyphPen(None).glyph(), 'narrow': bar(100), 'wide': bar(500)})\n"
    "fb.setupHorizontalMetrics({'.notdef': (500, 0), 'narrow': (100, 0), 'wide': (500, 0)})\n"
    "fb.setupHorizontalHeader(ascent=800, descent=-200)\n"
    "fb.setupNameTable({'familyName': 'Cmaps', 'styleName': 'Regular'})\n"
    "fb.setupOS2(); fb.setupPost()\n"
    "tables = []\n"
    "for pid, eid, fmt, glyph in ((3, 1, 4, 'narrow'), (3, 10, 12, 'wide')):\n"
    "    if fmt == 12 and sys.argv[2] == 'bmp':\n"
    "        continue\n"
    "    t = CmapSubtable.newSubtable(fmt); t.platformID, t.platEncID, t.language = pid, eid, 0\n"
    "    t.cmap = {65: glyph}; tables.append(t)\n"
    "fb.font['cmap'].tables = tables\n"
    "fb.save(sys.argv[1])\n")


def test_unicode_encoding_prefers_the_full_repertoire(tmp_path):
    widths = {}
    for kind in ("both", "bmp"):
        path = tmp_path / (kind + ".ttf")
        subprocess.run(["/usr/bin/python3", "-c", TWO_CMAPS, str(path), kind], check=True)
        widths[kind] = ImageFont.truetype(str(path), 100, encoding="unic").getlength("A")
        raises(OSError, "invalid argument", ImageFont.truetype, str(path), 100, encoding="symb")
    assert widths == {"both": 50 * 64, "bmp": 10 * 64}


def test_reopened_small_font_and_variants_keep_their_own_coordinates(tmp_path):
    # A second open of the same small font (a clone of the first one's parsed
    # face) is independent of it; a variant of a font set to a named instance
    # by name opens at that instance.
    path = tmp_path / "bar.ttf"
    subprocess.run(["/usr/bin/python3", "-c", GVAR_BAR, str(path)], check=True)

    def width(font):
        return font.getmask2_image_with_options("A")[0].size

    a = ImageFont.truetype(str(path), 100)
    b = ImageFont.truetype(str(path), 100)
    a.set_variation_by_axes([900])
    assert width(a) == (60, 70) and width(b) == (20, 70)
    assert width(ImageFont.truetype(str(path), 100)) == (20, 70)
    a.set_variation_by_name("Medium")
    assert width(a.font_variant()) == (40, 70)
    assert width(a.font_variant(size=50)) == (20, 35)
    assert width(b) == (20, 70)


def test_font_without_names_and_bytearray_text(tmp_path):
    # A face without name records has neither family nor style; a bytearray
    # text is measured as its str() form, not as bytes.
    path = tmp_path / "noname.ttf"
    script = GVAR_BAR.split("fb.setupFvar")[0] + "fb.font['name'].names = []\nfb.save(sys.argv[1])\n"
    subprocess.run(["/usr/bin/python3", "-c", script, str(path)], check=True)
    f = ImageFont.truetype(str(path), 20)
    assert f.get_name() == (None, None) and f.family is None and f.style is None
    text = bytearray(b"AA")
    assert f.getbbox_with_options(text) == f.getbbox_with_options(str(text)) != f.getbbox_with_options(b"AA")
    assert f.getlength_with_options(text) == f.getlength_with_options(str(text))


@pytest.mark.parametrize("align", ["left", "center", "right", "justify"])
def test_multiline_textbbox_alignment(align):
    # Lines start at x (left and any other text), at x + (W - width) / 2 or at
    # x + W - width, W the widest width; the union is truncated only at the end.
    f = dejavu(15)
    d = ImageDraw(Image.new("L", (10, 10)))
    lines = ["i", "WWW", "ab c"]
    x, y, spacing = 3, 5, 4
    h = int(f.getbbox_with_options("A")[3])
    widths = [f.getlength_with_options(s) for s in lines]
    W = max(widths)
    lo_x = lo_y = float("inf")
    hi_x = hi_y = float("-inf")
    for j, (s, w) in enumerate(zip(lines, widths)):
        sx = {"center": (W - w) * 0.5 + x, "right": W + x - w}.get(align, x)
        sy = y + j * (spacing + h)
        b = f.getbbox_with_options(s)
        lo_x, hi_x = min(lo_x, b[0] + sx), max(hi_x, b[2] + sx)
        lo_y, hi_y = min(lo_y, b[1] + sy), max(hi_y, b[3] + sy)
    want = tuple(int(v) for v in (lo_x, lo_y, hi_x, hi_y))
    assert d.multiline_textbbox((x, y), "\n".join(lines), font=f, spacing=spacing, align=align) == want


@pytest.mark.parametrize("mode, fill", [("RGB", (255, 255, 255)), ("L", 255), ("1", 1), ("LA", (255, 255)),
                                        ("RGBA", (255, 255, 255, 255))])
def test_images_taken_between_text_calls_keep_their_pixels(mode, fill):
    # Later calls draw into the context's own pixels; an Image taken from the
    # context between calls never changes.
    f = dejavu(20)
    d = ImageDraw(Image.new(mode, (60, 30)))
    d.text((0, 0), "A", font=f, fill=fill)
    d.text((15, 0), "B", font=f, fill=fill)
    snap = d.image
    before = pixels(snap)
    d.text((30, 0), "C", font=f, fill=fill)
    d.text((45, 0), "D", font=f, fill=fill)
    assert pixels(snap) == before and pixels(d.image) != before
    assert d.image.mode == mode
    e = ImageDraw(Image.new(mode, (60, 30)))
    for x, t in ((0, "A"), (15, "B"), (30, "C"), (45, "D")):
        e.text((x, 0), t, font=f, fill=fill)
    assert pixels(d.image) == pixels(e.image)


def test_redrawn_text_matches_a_font_that_never_drew_it():
    # A text drawn again with the same font comes from the font's rendered
    # masks; with every option, drawing mode and variation it gives the
    # pixels of a font that never drew it, and a change of variation between
    # two draws is never answered with the old masks.
    calls = [("RGB", dict(fill=(255, 255, 255))), ("RGB", dict(fill=(10, 200, 30))),
             ("RGB", dict(fill=(255, 255, 255), stroke_width=1)), ("RGB", dict(fill=(255, 255, 255), stroke_width=2)),
             ("RGB", dict(fill=(255, 255, 255), anchor="mm")), ("RGB", dict(fill=(255, 255, 255), anchor="rs")),
             ("RGBA", dict(fill=(200, 100, 50, 128), embedded_color=True)), ("L", dict(fill=255)),
             ("1", dict(fill=1)), ("LA", dict(fill=(255, 200)))]

    def drawn(font, mode, kw):
        d = ImageDraw(Image.new(mode, (200, 40)))
        d.text((100, 20), "Hamburg AV", font=font, **kw)
        return pixels(d.image)

    axes = [a["default"] for a in ImageFont.truetype(INTER, 20).get_variation_axes()]
    heavy = [700] + axes[1:]
    states = [("default", lambda f: None), ("by name", lambda f: f.set_variation_by_name("Bold")),
              ("by axes", lambda f: f.set_variation_by_axes(heavy)), ("by index", lambda f: f.setvarname(0)),
              ("by name again", lambda f: f.set_variation_by_name("Thin"))]
    f = ImageFont.truetype(INTER, 20)
    seen = {}
    for name, apply in states:
        apply(f)
        fresh = ImageFont.truetype(INTER, 20)
        apply(fresh)
        for mode, kw in calls:
            want = drawn(fresh, mode, kw)
            assert drawn(f, mode, kw) == want, (name, mode, kw)
            assert drawn(f, mode, kw) == want, (name, mode, kw)
            seen.setdefault((mode, str(kw)), set()).add(bytes(want) if isinstance(want, bytes) else str(want))
    # The variations do change the pixels, so a stale mask would have shown.
    assert all(len(v) >= 3 for v in seen.values())
    # Another size of the same font is another font with its own masks.
    f.setvarname(0)
    assert drawn(f.font_variant(size=24), "RGB", calls[0][1]) == drawn(ImageFont.truetype(INTER, 24), "RGB", calls[0][1])
