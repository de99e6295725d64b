"""The KvxFont class: the built-in bitmap font, measuring, masks, loading
from disk and through sys.path, and its thread binding."""
import gc
import os
import struct
import sys
import threading

import pytest

import _core_parallel
from _core_parallel import Image, ImageDraw, KvxFont
from checks import pixels, raises

ASSETS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "core", "assets", "default_bitmap_font")
GETMASK_ERROR = "<method 'getmask' of 'KvxFont' objects> returned a result with an exception set"


def read_asset(name):
    with open(os.path.join(ASSETS, name), "rb") as f:
        return f.read()


def records(metrics):
    """The 256 glyph records of a metrics file, read by the format."""
    table = metrics[metrics.index(b"DATA\n") + 5:]
    return [struct.unpack(">10h", table[i * 20:i * 20 + 20]) for i in range(256)]


def metrics_file(glyphs=(), header=b""):
    table = bytearray(5120)
    for code, values in glyphs:
        table[code * 20:code * 20 + 20] = struct.pack(">10h", *values)
    return b"KVXfont\n;;;;;;10;\n" + header + b"DATA\n" + bytes(table)


def test_registration():
    assert _core_parallel.__all__.index("Outline") < _core_parallel.__all__.index("KvxFont")
    raises(TypeError, "cannot create 'builtins.KvxFont' instances", KvxFont)
    assert KvxFont.getmask.__text_signature__ == '($self, text, mode="")'
    assert KvxFont.getsize.__text_signature__ == "($self, text)"
    assert KvxFont.load.__text_signature__ == "(filename)"
    assert KvxFont.load_default.__doc__ is None


def test_default_font_measures():
    font = KvxFont.load_default()
    assert font.file is None
    assert font.info == []
    assert font.getlength("Hello") == 30
    assert font.getlength("Hello\0abc") == 30
    assert font.getlength(b"Hello\0abc") == 30
    assert font.getsize("Hello") == (30, 11)
    assert font.getbbox("Hello") == (0, 0, 30, 11)
    assert font.getsize("") == (0, 11)
    assert font.getbbox(b"") == (0, 0, 0, 11)
    assert font.getlength("\u00e9") == font.getlength(b"\xe9") == 6
    assert font.getlength(bytearray(b"ab")) == font.getlength([97, 98]) == 12
    # Byte values without a glyph advance nothing.
    assert font.getlength(b"\x01\x7f\x9f") == 0


def test_latin1_errors():
    font = KvxFont.load_default()
    for method in (font.getlength, font.getsize, font.getbbox, font.getmask):
        e = raises(UnicodeEncodeError,
                   "'latin-1' codec can't encode character '\\u20ac' in position 3: ordinal not in range(256)",
                   method, "abc\u20ac")
        assert (e.encoding, e.object, e.start, e.end, e.reason) == (
            "latin-1", "abc\u20ac", 3, 4, "ordinal not in range(256)")
    raises(UnicodeEncodeError,
           "'latin-1' codec can't encode character '\\U0001f600' in position 1: ordinal not in range(256)",
           font.getlength, "x\U0001f600")
    raises(UnicodeEncodeError,
           "'latin-1' codec can't encode character '\\ud800' in position 0: ordinal not in range(256)",
           font.getsize, "\ud800")


def test_text_limits_and_argument_errors():
    font = KvxFont.load_default()
    assert font.getlength("a" * 1_000_000) == 6_000_000
    for method in (font.getlength, font.getsize, font.getmask):
        raises(ValueError, "too many characters in string", method, "a" * 1_000_001)
        raises(ValueError, "too many characters in string", method, b"a" * 1_000_001)
    with pytest.raises(TypeError):
        font.getlength(1.5)
    with pytest.raises(TypeError):
        font.getmask("a", 3)
    with pytest.raises(TypeError):
        KvxFont.load(3)


def test_default_text_drawn_into_an_l_image_matches_the_atlas():
    font = KvxFont.load_default()
    atlas = Image.open(os.path.join(ASSETS, "default.png"))
    assert (atlas.mode, atlas.size) == ("1", (798, 20))
    atlas_pixels = pixels(atlas)
    table = records(read_asset("default.fnt"))
    text = "Hello, World! \u00c0\u00e9g{~}"
    width, height, baseline = 6 * len(text), 11, 9

    expected = bytearray(200 * 20)
    ox, oy = 3, 4
    pen = 0
    for ch in text:
        dx, dy, x0, y0, x1, y1, sx0, sy0, sx1, sy1 = table[ord(ch)]
        for y in range(sy0, sy1):
            for x in range(sx0, sx1):
                tx, ty = pen + x0 + x - sx0, baseline + y0 + y - sy0
                if 0 <= tx < width and atlas_pixels[y * 798 + x]:
                    expected[(oy + ty) * 200 + ox + tx] = 255
        pen += dx
    expected_mask = bytes(expected[(oy + y) * 200 + ox + x] for y in range(height) for x in range(width))

    mask = font.getmask(text)
    assert (mask.mode, mask.size) == ("1", (width, height))
    assert pixels(mask) == expected_mask
    assert font.getmask(text, "L").tobytes_unpacked() == pixels(mask)

    target = Image.new("L", (200, 20), 0)
    draw = ImageDraw(target)
    draw.bitmap((ox, oy), mask, 255)
    assert pixels(draw.image) == bytes(expected[:200 * 20])


def test_masks_of_empty_and_cut_texts():
    font = KvxFont.load_default()
    for text in ("", "\0abc", b""):
        m = font.getmask(text)
        assert (m.mode, m.size) == ("1", (0, 11))
    assert pixels(font.getmask("ab\0cd")) == pixels(font.getmask("ab"))


@pytest.fixture
def fontdir(tmp_path):
    # 'a' is the atlas' 2 x 2 box at the origin, above the baseline.
    (tmp_path / "x.fnt").write_bytes(metrics_file([(97, (2, 0, 0, -2, 2, 0, 0, 0, 2, 2))], b"note\n"))
    return tmp_path


def test_load_with_a_pbm_atlas(fontdir):
    (fontdir / "x.pbm").write_bytes(b"P1\n2 2\n0 1\n1 0\n")
    font = KvxFont.load(str(fontdir / "x.fnt"))
    assert font.file == str(fontdir / "x.pbm")
    assert font.info == [b"note\n"]
    m = font.getmask("a")
    assert (m.mode, m.size) == ("1", (2, 2))
    assert pixels(m) == bytes([255, 0, 0, 255])


def test_load_errors(fontdir):
    e = raises(OSError, None, KvxFont.load, str(fontdir / "x.fnt"))
    assert str(e) == "cannot find glyph data file " + str(fontdir / "x") + ".{gif|pbm|png}"
    with pytest.raises(FileNotFoundError):
        KvxFont.load(str(fontdir / "missing.fnt"))
    (fontdir / "bad.fnt").write_bytes(b"KVXfont\n")
    (fontdir / "bad.pbm").write_bytes(b"P1 1 1 0")
    raises(ValueError, "descriptor table has wrong size", KvxFont.load, str(fontdir / "bad.fnt"))
    (fontdir / "bad.fnt").write_bytes(b"PNGfont\n")
    raises(SyntaxError, "Not a KVXfont file", KvxFont.load, str(fontdir / "bad.fnt"))


def test_invalid_atlas_mode_passes_to_the_next_image(fontdir):
    Image.new("RGB", (2, 2), (1, 2, 3)).save(str(fontdir / "x.png"), "PNG")
    with pytest.raises(OSError, match="cannot find glyph data file"):
        KvxFont.load(str(fontdir / "x.fnt"))
    (fontdir / "x.pbm").write_bytes(b"P1 2 2 0 0 0 0")
    assert KvxFont.load(str(fontdir / "x.fnt")).file == str(fontdir / "x.pbm")
    Image.new("L", (2, 2), 77).save(str(fontdir / "x.png"), "PNG")
    font = KvxFont.load(str(fontdir / "x.fnt"))
    assert font.file == str(fontdir / "x.png")
    m = font.getmask("a")
    assert (m.mode, pixels(m)) == ("L", bytes([77] * 4))


def test_short_binary_raster_defers_its_error(fontdir):
    (fontdir / "x.pbm").write_bytes(b"P4 8 2\r\nA")
    font = KvxFont.load(str(fontdir / "x.fnt"))
    assert font.getsize("aa") == (4, 2)
    raises(SystemError, GETMASK_ERROR, font.getmask, "a")
    assert font.getmask("").size == (0, 2)


def test_builtin_files_give_the_builtin_font(tmp_path):
    (tmp_path / "f.fnt").write_bytes(read_asset("default.fnt"))
    (tmp_path / "f.png").write_bytes(read_asset("default.png"))
    font = KvxFont.load(str(tmp_path / "f.fnt"))
    assert font.file == str(tmp_path / "f.png")
    assert pixels(font.getmask("Ag\u00e9")) == pixels(KvxFont.load_default().getmask("Ag\u00e9"))


def test_load_path(fontdir, monkeypatch):
    (fontdir / "x.pbm").write_bytes(b"P1 2 2 0 1 1 0")
    empty = fontdir / "empty"
    empty.mkdir()
    no_image = fontdir / "no_image"
    no_image.mkdir()
    (no_image / "x.fnt").write_bytes((fontdir / "x.fnt").read_bytes())
    monkeypatch.setattr(sys, "path", [str(empty), str(no_image), str(fontdir)])
    font = KvxFont.load_path("x.fnt")
    assert font.file == str(fontdir / "x.pbm")

    monkeypatch.setattr(sys, "path", [str(empty)])
    raises(OSError, 'cannot find font file "x.fnt" in sys.path', KvxFont.load_path, "x.fnt")
    monkeypatch.chdir(fontdir)
    raises(OSError, 'cannot find font file "x.fnt" in sys.path, did you mean ImageFont.load("x.fnt") instead?',
           KvxFont.load_path, "x.fnt")

    # A file of that name that is not a font stops the search.
    bad = fontdir / "bad"
    bad.mkdir()
    (bad / "x.fnt").write_bytes(b"not a font")
    (bad / "x.pbm").write_bytes(b"P1 1 1 0")
    monkeypatch.setattr(sys, "path", [str(bad), str(fontdir)])
    raises(SyntaxError, "Not a KVXfont file", KvxFont.load_path, "x.fnt")
    # An absolute name replaces the entries.
    monkeypatch.setattr(sys, "path", [str(empty)])
    assert KvxFont.load_path(str(fontdir / "x.fnt")).file == str(fontdir / "x.pbm")
    monkeypatch.setattr(sys, "path", "not a list")
    with pytest.raises(TypeError):
        KvxFont.load_path("x.fnt")


def test_bound_to_its_thread():
    font = KvxFont.load_default()
    errors = []

    def use():
        try:
            font.getlength("a")
        except BaseException as e:  # the binding layer's internal-error exception
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1
    assert str(errors[0]).endswith("_core::PyKvxFont is unsendable, but sent to another thread")

    gc.collect()
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(u)
    try:
        holder = [KvxFont.load_default()]

        def drop():
            holder.clear()

        t = threading.Thread(target=drop)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old_hook
    assert len(reports) == 1
    assert str(reports[0].exc_value) == "_core::PyKvxFont is unsendable, but is being dropped on another thread"


def test_width_overflow_and_mask_limit(tmp_path):
    (tmp_path / "w.fnt").write_bytes(metrics_file([(97, (32767, 0, 0, -1, 1, 0, 0, 0, 1, 1)),
                                                   (98, (30000, 0, 0, -1, 1, 0, 0, 0, 1, 1))]))
    (tmp_path / "w.pbm").write_bytes(b"P1 1 1 0")
    font = KvxFont.load(str(tmp_path / "w.fnt"))
    assert font.getlength("a" * 65538) == 2_147_483_646
    for method in (font.getlength, font.getsize, font.getbbox, font.getmask):
        raises(ValueError, "KVXfont text width overflow", method, "a" * 65539)
    raises(ValueError, "image size 268500000 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
           "CheckedDims::set_max_pixels()", font.getmask, "b" * 8950)
