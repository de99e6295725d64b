"""Image colour, mode and palette methods: convert, quantize, putpalette,
getpalette_with_input, remap_palette, palette_mode, indexed_color_table,
apply_transparency, has_transparency_data, color_transparency, color3dlut."""
import pytest

from _core_parallel import Image

OCTREE_ONLY = ("Fast Octree (method == 2) and the external quantizer (method == 3) "
               "are the only valid methods for quantizing RGBA images")


def pixels(im):
    return im.tobytes_unpacked()


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


class Wrapper:
    """What the Python package hands over for an image: an object carrying
    the Image in its `im` attribute."""

    def __init__(self, im):
        self.im = im


def palette_image(palette, indices, width=None, rawmode="RGB"):
    """A "P" image with the given index bytes and palette."""
    width = width or len(indices)
    im = Image.frombytes("L", (width, len(indices) // width), bytes(indices))
    im.putpalette(bytes(palette), rawmode)
    return im


# ---------------------------------------------------------------------------
# quantize

def test_quantize_black_and_white_gives_white_black_then_black_padding():
    im = Image.frombytes("RGB", (2, 2), b"\xff\xff\xff" * 2 + b"\x00\x00\x00" * 2)
    q = im.quantize(256)
    assert q.mode == "P"
    palette = q.getpalette_with_input("RGB")
    assert palette == [255, 255, 255] + [0, 0, 0] + [0, 0, 0] * 254
    assert pixels(q) == b"\x00\x00\x01\x01"


@pytest.mark.parametrize("mode, kwargs, message", [
    ("CMYK", {"method": 0}, OCTREE_ONLY),
    ("RGBA", {"method": 0}, OCTREE_ONLY),
    ("RGBA", {"method": 1}, OCTREE_ONLY),
    ("RGB", {"method": 3}, "dependency required by this method was not enabled at compile time"),
    ("RGBA", {"method": 3}, "dependency required by this method was not enabled at compile time"),
    ("RGB", {"colors": 0}, "bad number of colors"),
    ("RGB", {"colors": 257}, "bad number of colors"),
    # The colour count is checked before the method.
    ("RGBA", {"colors": 0, "method": 0}, "bad number of colors"),
    ("RGB", {"kmeans": -1}, "kmeans must not be negative"),
])
def test_quantize_value_errors(mode, kwargs, message):
    im = Image.new(mode, (2, 2), 0)
    with pytest.raises(ValueError) as e:
        im.quantize(**kwargs)
    assert str(e.value) == message


def test_quantize_rgba_defaults_to_the_octree_with_an_alpha_table():
    im = Image.frombytes("RGBA", (2, 1), b"\x10\x20\x30\x40\x90\xa0\xb0\xff")
    q = im.quantize()
    assert q.mode == "P"
    assert q.palette_mode() == "RGBA"
    table = q.getpalette_with_input("RGBA")
    entries = {tuple(table[i:i + 4]) for i in range(0, len(table), 4)}
    assert {(0x10, 0x20, 0x30, 0x40), (0x90, 0xa0, 0xb0, 0xff)} <= entries


@pytest.mark.parametrize("method", [None, 0, 1, 2, 7])
def test_quantize_methods_keep_two_colours_apart(method):
    im = Image.frombytes("RGB", (2, 1), b"\x0a\x14\x1e\xc8\xb4\xa0")
    q = im.quantize(colors=2, method=method)
    table = q.getpalette_with_input("RGB")
    idx = pixels(q)
    assert tuple(table[3 * idx[0]:3 * idx[0] + 3]) == (10, 20, 30)
    assert tuple(table[3 * idx[1]:3 * idx[1] + 3]) == (200, 180, 160)


def test_quantize_argument_errors():
    im = Image.new("RGB", (1, 1), 0)
    with pytest.raises(TypeError) as e:
        im.quantize(dither=1)
    assert notes(e) == ["while processing 'dither'"]
    with pytest.raises(OverflowError) as e:
        im.quantize(colors=2 ** 31)
    assert str(e.value) == "Python int too large to convert to C long"
    assert notes(e) == ["while processing 'colors'"]
    with pytest.raises(TypeError) as e:
        im.quantize(kmeans="x")
    assert notes(e) == ["while processing 'kmeans'"]


def test_quantize_to_a_palette_image():
    pal = Wrapper(palette_image([0, 0, 0, 255, 0, 0, 0, 0, 255], [0]))
    im = Image.frombytes("RGB", (3, 1), b"\xf0\x10\x10\x10\x10\xf0\x08\x08\x08")
    q = im.quantize(palette=pal, dither=False)
    assert q.mode == "P"
    assert pixels(q) == b"\x01\x02\x00"
    assert q.getpalette_with_input("RGB") == [0, 0, 0, 255, 0, 0, 0, 0, 255]
    # An "L" source is read as grey colours; ties go to the lowest index.
    grey = Image.frombytes("L", (2, 1), b"\x00\x80")
    two = Wrapper(palette_image([0, 0, 0, 255, 255, 255, 0, 0, 0], [0]))
    assert pixels(grey.quantize(palette=two, dither=False)) == b"\x00\x01"


def test_quantize_to_a_palette_dithers_unless_told_not_to():
    # Mid grey between black and white: without dithering every pixel picks
    # black; error diffusion spreads the error and some pixels turn white.
    im = Image.new("L", (8, 8), 128)
    pal = Wrapper(palette_image([0, 0, 0, 255, 255, 255], [0]))
    flat = pixels(im.quantize(palette=pal, dither=False))
    assert set(flat) == {1}
    dithered = pixels(im.quantize(palette=pal))
    assert pixels(im.quantize(palette=pal, dither=True)) == dithered
    assert 24 <= dithered.count(1) <= 40 and 24 <= dithered.count(0) <= 40


def test_quantize_palette_argument_rules():
    im = Image.frombytes("RGB", (2, 1), b"\x0a\x14\x1e\xc8\xb4\xa0")
    plain = im.quantize(colors=2)
    p = palette_image([1, 2, 3], [0])
    # Without the attribute (an Image passed directly included) the palette
    # is ignored.
    for ignored in (object(), p, Wrapper(42)):
        assert pixels(im.quantize(colors=2, palette=ignored)) == pixels(plain)
    with pytest.raises(ValueError) as e:
        im.quantize(palette=Wrapper(Image.new("RGB", (1, 1), 0)))
    assert str(e.value) == "bad mode for palette image"
    with pytest.raises(ValueError) as e:
        Image.new("RGBA", (1, 1), 0).quantize(palette=Wrapper(p))
    assert str(e.value) == "only RGB or L mode images can be quantized to a palette"
    # With a palette the kmeans value is not examined.
    assert im.quantize(kmeans=-1, palette=Wrapper(p)).mode == "P"


# ---------------------------------------------------------------------------
# putpalette and getpalette_with_input

def test_putpalette_getpalette_round_trip():
    im = Image.frombytes("L", (3, 1), b"\x00\x01\x02")
    data = bytes(range(9))
    im.putpalette(data)
    assert im.mode == "P"
    assert pixels(im) == b"\x00\x01\x02"
    assert im.getpalette_with_input() == list(data)
    assert im.getpalette_with_input("RGB") == list(data)
    assert im.getpalette_with_input("RGBA") == [0, 1, 2, 255, 3, 4, 5, 255, 6, 7, 8, 255]
    assert im.getpalette_with_input("RGBX") == [0, 1, 2, 255, 3, 4, 5, 255, 6, 7, 8, 255]
    assert im.getpalette_with_input("R") == [0, 3, 6]
    assert im.getpalette_with_input("G") == [1, 4, 7]
    assert im.getpalette_with_input("B") == [2, 5, 8]
    assert im.palette_mode() == "RGB"
    assert not im.has_transparency_data()


def test_putpalette_with_alpha_raw_modes():
    im = Image.frombytes("L", (2, 1), b"\x00\x01")
    im.putpalette(bytes([10, 20, 30, 40, 50, 60, 70, 80, 99]), "RGBA")
    assert im.getpalette_with_input() == [10, 20, 30, 40, 50, 60, 70, 80]
    assert im.getpalette_with_input("RGB") == [10, 20, 30, 50, 60, 70]
    assert im.palette_mode() == "RGBA"
    assert im.has_transparency_data()
    with pytest.raises(ValueError) as e:
        im.getpalette_with_input("RGBX")
    assert str(e.value) == "unrecognized raw mode"
    im.putpalette(bytes([7, 200, 9, 100, 1]), "LA")
    assert im.getpalette_with_input("RGBA") == [7, 7, 7, 200, 9, 9, 9, 100]
    # An RGB palette clears the alpha table.
    im.putpalette(bytes([1, 2, 3]))
    assert im.palette_mode() == "RGB"
    assert im.getpalette_with_input("RGBA") == [1, 2, 3, 255]


def test_putpalette_on_grey_alpha_gives_pa():
    im = Image.frombytes("LA", (2, 1), b"\x01\x80\x00\xff")
    im.putpalette(bytes([9, 8, 7, 6, 5, 4]))
    assert im.mode == "PA"
    assert pixels(im) == b"\x01\x80\x00\xff"
    assert im.getpalette_with_input() == [9, 8, 7, 6, 5, 4]
    assert im.palette_mode() == "RGB"
    assert im.has_transparency_data()
    im.putpalette(bytes([9, 8, 7, 6]), "RGBA")
    assert im.palette_mode() == "RGBA"


@pytest.mark.parametrize("rawmode, length, entries", [
    ("RGB", 768, 256), ("RGB", 770, 256), ("RGB", 771, None),
    ("RGBA", 1027, 256), ("RGBA", 1028, None),
    ("LA", 513, 256), ("LA", 514, None),
])
def test_putpalette_size_limits(rawmode, length, entries):
    im = Image.new("L", (1, 1), 0)
    data = bytes(i % 256 for i in range(length))
    if entries is None:
        with pytest.raises(ValueError) as e:
            im.putpalette(data, rawmode)
        assert str(e.value) == "invalid palette size"
        assert im.mode == "L"
    else:
        im.putpalette(data, rawmode)
        assert len(im.getpalette_with_input("RGB")) == 3 * entries


@pytest.mark.parametrize("mode, data, rawmode, message", [
    ("RGB", b"\x00\x00\x00", "RGB", "illegal image mode"),
    ("RGBA", b"\x00\x00\x00", "RGB", "illegal image mode"),
    ("L", b"\x00\x00\x00", "RGBX", "unrecognized raw mode"),
    ("L", b"\x00\x00\x00", "BGR", "unrecognized raw mode"),
    # The raw mode is examined before the size.
    ("L", bytes(2000), "XYZ", "unrecognized raw mode"),
])
def test_putpalette_errors_leave_the_image_unchanged(mode, data, rawmode, message):
    im = Image.new(mode, (1, 1), 0)
    with pytest.raises(ValueError) as e:
        im.putpalette(data, rawmode)
    assert str(e.value) == message
    assert im.mode == mode


def test_putpalette_argument_errors():
    im = Image.new("L", (1, 1), 0)
    with pytest.raises(TypeError) as e:
        im.putpalette("abc")
    assert notes(e) == ["while processing 'data'"]
    with pytest.raises(TypeError) as e:
        im.putpalette(b"abc", 3)
    assert notes(e) == ["while processing 'rawmode'"]
    with pytest.raises(TypeError):
        im.putpalette()
    im.putpalette([1, 2, 3])
    assert im.getpalette_with_input() == [1, 2, 3]


def test_getpalette_without_a_palette():
    assert Image.new("RGB", (1, 1), 0).getpalette_with_input() is None
    assert Image.new("L", (1, 1), 0).getpalette_with_input("XYZ") is None
    p = Image.new("P", (1, 1), 0)
    # Image.new gives a "P" image no palette entries.
    assert p.getpalette_with_input() == []
    with pytest.raises(ValueError) as e:
        p.getpalette_with_input("CMYK")
    assert str(e.value) == "unrecognized raw mode"
    with pytest.raises(ValueError):
        p.getpalette_with_input("LA")


# ---------------------------------------------------------------------------
# remap_palette

def test_remap_palette_reorders_palette_and_indices():
    im = palette_image([10, 11, 12, 20, 21, 22, 30, 31, 32], [0, 1, 2, 2])
    out = im.remap_palette([2, 0, 1])
    assert out.mode == "P"
    assert out.getpalette_with_input("RGB") == [30, 31, 32, 10, 11, 12, 20, 21, 22]
    # Old index v becomes the position of v in the map.
    assert pixels(out) == b"\x01\x02\x00\x00"
    # The receiver is unchanged.
    assert pixels(im) == b"\x00\x01\x02\x02"
    assert im.getpalette_with_input() == [10, 11, 12, 20, 21, 22, 30, 31, 32]


def test_remap_palette_entries_past_the_source_are_skipped():
    im = palette_image([10, 11, 12, 20, 21, 22], [0, 1])
    out = im.remap_palette(bytes([1, 5, 0]))
    assert out.getpalette_with_input("RGB") == [20, 21, 22, 10, 11, 12]


def test_remap_palette_of_grey_and_with_a_source_palette():
    grey = Image.frombytes("L", (2, 1), b"\x05\x07")
    out = grey.remap_palette([7, 5])
    assert out.mode == "P"
    assert out.getpalette_with_input("RGB") == [7, 7, 7, 5, 5, 5]
    assert out.palette_mode() == "RGB"
    # More than 768 bytes: 4-byte entries whose fourth byte is an alpha.
    source = bytes(range(256)) * 4 + bytes(4)
    out = grey.remap_palette([1, 0], source)
    assert out.getpalette_with_input("RGBA") == [4, 5, 6, 7, 0, 1, 2, 3]
    assert out.palette_mode() == "RGBA"
    # Up to 768 bytes: 3-byte entries.
    out = grey.remap_palette([1], bytes([1, 2, 3, 4, 5, 6]))
    assert out.getpalette_with_input("RGBA") == [4, 5, 6, 255]


def test_remap_palette_carries_the_alpha_table():
    im = palette_image([1, 1, 1, 10, 2, 2, 2, 20, 3, 3, 3, 30], [0, 1, 2], rawmode="RGBA")
    out = im.remap_palette([2, 1, 0, 9])
    assert out.getpalette_with_input("RGBA") == [3, 3, 3, 30, 2, 2, 2, 20, 1, 1, 1, 10]
    assert out.palette_mode() == "RGBA"


@pytest.mark.parametrize("mode, dest_map, exc, message", [
    ("RGB", [0], ValueError, "illegal image mode"),
    ("P", list(range(256)) + [0], ValueError, "byte must be in range(0, 256)"),
    ("L", bytes(257), ValueError, "byte must be in range(0, 256)"),
])
def test_remap_palette_errors(mode, dest_map, exc, message):
    im = Image.new(mode, (1, 1), 0)
    with pytest.raises(exc) as e:
        im.remap_palette(dest_map)
    assert str(e.value) == message


def test_remap_palette_argument_errors():
    im = Image.new("P", (1, 1), 0)
    with pytest.raises(TypeError) as e:
        im.remap_palette("ab")
    assert notes(e) == ["while processing 'dest_map'"]
    with pytest.raises(TypeError) as e:
        im.remap_palette([0], 5)
    assert notes(e) == ["while processing 'source_palette'"]


# ---------------------------------------------------------------------------
# palette_mode, indexed_color_table, has_transparency_data, apply_transparency

@pytest.mark.parametrize("mode, expected", [
    ("RGB", None), ("L", None), ("1", None), ("LA", None), ("P", "RGB"),
])
def test_palette_mode_of_new_images(mode, expected):
    assert Image.new(mode, (1, 1), 0).palette_mode() == expected


@pytest.mark.parametrize("mode, expected", [
    ("RGBA", True), ("RGBa", True), ("LA", True), ("La", True), ("PA", True),
    ("RGB", False), ("L", False), ("P", False), ("CMYK", False), ("I", False), ("1", False),
])
def test_has_transparency_data_by_mode(mode, expected):
    assert Image.new(mode, (1, 1), 0).has_transparency_data() is expected


def test_indexed_color_table():
    im = palette_image([1, 2, 3, 4, 5, 6, 7], [0])
    assert im.indexed_color_table("P") == [(1, 2, 3), (4, 5, 6)]
    grey = im.indexed_color_table("L")
    assert len(grey) == 256 and grey[0] == (0, 0, 0) and grey[200] == (200, 200, 200)
    assert im.indexed_color_table("RGB") == []
    # The argument names a mode; it need not be the image's own.
    assert Image.new("RGB", (1, 1), 0).indexed_color_table("P") == []
    assert Image.new("RGB", (1, 1), 0).indexed_color_table("L") == grey
    with pytest.raises(TypeError) as e:
        im.indexed_color_table(None)
    assert notes(e) == ["while processing 'mode'"]


def test_apply_transparency_without_a_transparency_value_changes_nothing():
    for im in (palette_image([1, 2, 3, 4, 5, 6], [0, 1]), Image.new("RGB", (1, 1), 0),
               palette_image([1, 2, 3, 4], [0], rawmode="RGBA")):
        before = (im.mode, pixels(im), im.getpalette_with_input(), im.palette_mode())
        assert im.apply_transparency() is None
        assert (im.mode, pixels(im), im.getpalette_with_input(), im.palette_mode()) == before


# ---------------------------------------------------------------------------
# color3dlut

def lut_table():
    """Size (2, 2, 2), red fastest: red inverted, green kept, blue 0.2."""
    table = []
    for b in (0, 1):
        for g in (0, 1):
            for r in (0, 1):
                table += [1.0 - r, float(g), 0.2]
    return table


def test_color3dlut_matches_a_hand_computed_result():
    im = Image.frombytes("RGB", (3, 1), b"\x00\xff\x4d" b"\xff\x00\xc8" b"\x00\x00\x00")
    out = im.color3dlut((2, 2, 2), lut_table(), 3, None)
    assert out.mode == "RGB" and out.size == (3, 1)
    assert pixels(out) == b"\xff\xff\x33" b"\x00\x00\x33" b"\xff\x00\x33"
    # The receiver is unchanged.
    assert pixels(im) == b"\x00\xff\x4d\xff\x00\xc8\x00\x00\x00"


def test_color3dlut_targets_and_alpha():
    im = Image.frombytes("RGBA", (1, 1), b"\xff\x00\x00\x40")
    # Three channels on an RGBA image keep its alpha.
    assert pixels(im.color3dlut((2, 2, 2), lut_table(), None, None)) == b"\x00\x00\x33\x40"
    rgb = Image.frombytes("RGB", (1, 1), b"\xff\xff\xff")
    table4 = []
    for _ in range(8):
        table4 += [0.0, 0.2, 1.0, 0.2]
    out = rgb.color3dlut((2, 2, 2), table4, 4, "RGBA")
    assert out.mode == "RGBA"
    assert pixels(out) == b"\x00\x33\xff\x33"
    assert rgb.color3dlut((2, 2, 2), table4, 4, "CMYK").mode == "CMYK"


@pytest.mark.parametrize("mode, size, table_len, channels, target, message", [
    ("RGB", (1, 2, 2), 12, 3, None, "Size should be in [2, 65] range."),
    ("RGB", (2, 66, 2), 3 * 2 * 66 * 2, 3, None, "Size should be in [2, 65] range."),
    ("RGB", (2, 2, 2), 16, 2, None, "Only 3 or 4 output channels are supported"),
    ("RGB", (2, 2, 2), 23, 3, None,
     "The table should have either channels * size**3 float items or size**3 items of "
     "channels-sized tuples with floats. Table should be: 3x2x2x2. Actual length: 23"),
    ("RGB", (2, 3, 4), 0, 4, None,
     "The table should have either channels * size**3 float items or size**3 items of "
     "channels-sized tuples with floats. Table should be: 4x2x3x4. Actual length: 0"),
    ("RGB", (2, 2, 2), 32, 4, "RGB", "image has wrong mode"),
    ("RGB", (2, 2, 2), 24, 3, "L", "unrecognized image mode"),
    ("RGB", (2, 2, 2), 24, 3, "LAB", "unrecognized image mode"),
    ("P", (2, 2, 2), 24, 3, None, "cannot filter palette images"),
    ("F", (2, 2, 2), 24, 3, None, "image has wrong mode"),
    ("L", (2, 2, 2), 24, 3, None, "image has wrong mode"),
    ("LA", (2, 2, 2), 24, 3, None, "image has wrong mode"),
    # The table is checked before the image.
    ("P", (2, 2, 2), 5, 3, None,
     "The table should have either channels * size**3 float items or size**3 items of "
     "channels-sized tuples with floats. Table should be: 3x2x2x2. Actual length: 5"),
])
def test_color3dlut_errors(mode, size, table_len, channels, target, message):
    im = Image.new(mode, (1, 1), 0)
    with pytest.raises(ValueError) as e:
        im.color3dlut(size, [0.5] * table_len, channels, target)
    assert str(e.value) == message


def test_color3dlut_argument_errors():
    im = Image.new("RGB", (1, 1), 0)
    with pytest.raises(TypeError) as e:
        im.color3dlut(2, [0.0] * 24, 3, None)
    assert notes(e) == ["while processing 'size'"]
    with pytest.raises(TypeError) as e:
        im.color3dlut((2, 2, 2), "abc", 3, None)
    assert notes(e) == ["while processing 'table'"]
    with pytest.raises(OverflowError) as e:
        im.color3dlut((2, 2, 2), [0.0] * 24, -1, None)
    assert notes(e) == ["while processing 'channels'"]
    with pytest.raises(TypeError) as e:
        im.color3dlut((2, 2, 2), [0.0] * 24, 3, 5)
    assert notes(e) == ["while processing 'target_mode'"]
    with pytest.raises(TypeError):
        im.color3dlut((2, 2, 2), [0.0] * 24, 3)


# ---------------------------------------------------------------------------
# convert

def rgb_pixels():
    return Image.frombytes("RGB", (2, 1), b"\xff\x00\x00\x10\x80\xf0")


def test_convert_without_a_target_copies_and_clears_the_format():
    im = rgb_pixels()
    out = im.convert()
    assert out is not im
    assert (out.mode, out.format, pixels(out)) == ("RGB", None, pixels(im))
    # A dither of the wrong kind is not examined when the call ends in a copy.
    assert pixels(im.convert("RGB", dither="x")) == pixels(im)
    assert pixels(im.convert(None, dither=object())) == pixels(im)


def test_convert_of_palette_images_without_a_target():
    p = palette_image([10, 20, 30, 40, 50, 60], [1, 0])
    out = p.convert()
    assert out.mode == "RGB"
    assert pixels(out) == b"\x28\x32\x3c\x0a\x14\x1e"
    pa = palette_image([10, 20, 30, 5, 40, 50, 60, 255], [1, 0], rawmode="RGBA")
    out = pa.convert()
    assert out.mode == "RGBA"
    assert pixels(out) == b"\x28\x32\x3c\xff\x0a\x14\x1e\x05"


def test_convert_with_a_matrix():
    im = rgb_pixels()
    swap = [0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0]
    out = im.convert("RGB", matrix=swap)
    assert out.mode == "RGB"
    assert pixels(out) == b"\x00\x00\xff\xf0\x80\x10"
    # A dither is ignored with a matrix.
    assert pixels(im.convert("RGB", swap, "x")) == pixels(out)
    grey = im.convert("L", (0.0, 1.0, 0.0, 3.0))
    assert (grey.mode, pixels(grey)) == ("L", b"\x03\x83")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("P",), {"matrix": [1.0] * 12}, ValueError, "illegal conversion"),
    (("RGBA",), {"matrix": [1.0] * 4}, ValueError, "illegal conversion"),
    (("L",), {"matrix": [1.0, 2.0, 3.0]}, TypeError, "argument 2 must be sequence of length 12, not 3"),
    (("L",), {"dither": "NONE"}, TypeError, "'str' object cannot be interpreted as an integer"),
    (("L",), {"dither": -1}, TypeError, "'int' object cannot be interpreted as an integer"),
    (("L",), {"dither": 2 ** 32}, TypeError, "'int' object cannot be interpreted as an integer"),
    (("L",), {"dither": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
    ((5,), {}, TypeError, "argument 1 must be str, not int"),
    ((b"L",), {}, TypeError, "argument 1 must be str, not bytes"),
    (("XYZ",), {}, ValueError, "image has wrong mode"),
    # The mode type is checked before the matrix.
    ((5,), {"matrix": [1.0] * 3}, TypeError, "argument 1 must be str, not int"),
])
def test_convert_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        rgb_pixels().convert(*args, **kwargs)
    assert str(e.value) == message
    assert notes(e) == []


def test_convert_argument_errors_come_first_in_order():
    im = rgb_pixels()
    with pytest.raises(TypeError) as e:
        im.convert(5, matrix="abc", colors="x")
    assert notes(e) == ["while processing 'matrix'"]
    with pytest.raises(OverflowError) as e:
        im.convert(5, colors=-1)
    assert notes(e) == ["while processing 'colors'"]
    with pytest.raises(TypeError):
        im.convert("L", None, None, None, None, None)


def test_convert_ignores_palette_and_colors():
    im = rgb_pixels()
    plain = im.convert("L")
    assert pixels(im.convert("L", palette=1, colors=7)) == pixels(plain)
    assert pixels(im.convert("L", dither=0)) == pixels(plain)


@pytest.mark.parametrize("source, data, target, expected", [
    ("RGB", b"\xff\x00\x00\x00\xff\x00", "L", b"\x4c\x96"),
    ("RGB", b"\x01\x02\x03\x04\x05\x06", "RGBA", b"\x01\x02\x03\xff\x04\x05\x06\xff"),
    ("RGBA", b"\x01\x02\x03\x04\x05\x06\x07\x08", "RGB", b"\x01\x02\x03\x05\x06\x07"),
    ("L", b"\x07\xf0", "RGB", b"\x07\x07\x07\xf0\xf0\xf0"),
    ("L", b"\x07\xf0", "LA", b"\x07\xff\xf0\xff"),
    ("L", b"\x00\xff", "1", b"\x00\xff"),
    ("LA", b"\x07\x10\xf0\x20", "L", b"\x07\xf0"),
    ("CMYK", b"\x00\x00\x00\x00\xff\xff\xff\xff", "RGB", b"\xff\xff\xff\x00\x00\x00"),
])
def test_convert_pairs(source, data, target, expected):
    out = Image.frombytes(source, (2, 1), data).convert(target)
    assert out.mode == target
    assert pixels(out) == expected


@pytest.mark.parametrize("source, target", [
    ("RGB", "P"), ("RGBA", "P"), ("L", "P"), ("RGB", "LAB"), ("RGB", "HSV"), ("RGB", "YCbCr"),
    ("RGB", "I"), ("RGB", "F"), ("L", "I;16"), ("RGBA", "RGBa"), ("LA", "La"), ("P", "L"),
])
def test_convert_pairs_give_the_target_mode(source, target):
    im = Image.new(source, (3, 2), 0)
    out = im.convert(target)
    assert out.mode == target
    assert out.size == (3, 2)


# ---------------------------------------------------------------------------
# color_transparency

def test_color_transparency_of_rgb_is_a_grey_triple():
    im = Image.new("RGB", (4, 4), 0)
    red = pixels(Image.new("RGB", (1, 1), (255, 0, 0)).convert("L"))[0]
    # An integer is a packed colour with red in its low byte.
    assert im.color_transparency(0x0000FF) == (red, red, red)
    assert im.color_transparency((255, 0, 0)) == (red, red, red)
    assert im.color_transparency((9, 9, 9)) == (9, 9, 9)


def test_color_transparency_of_other_modes_is_an_int():
    assert Image.new("L", (2, 2), 0).color_transparency(9) == 9
    assert Image.new("L", (2, 2), 0).color_transparency((300,)) == 255
    assert Image.new("LA", (1, 1), 0).color_transparency((40, 7)) == 40
    p = palette_image([0, 0, 0, 9, 9, 9], [0])
    assert p.color_transparency(1) == 9
    assert Image.new("RGBA", (1, 1), 0).color_transparency((5, 5, 5, 0)) == 5


@pytest.mark.parametrize("mode, value, message", [
    ("L", (1, 2, 3), "color must be int or single-element tuple"),
    ("L", 1.5, "color must be int or single-element tuple"),
    ("RGB", (1, 2), "color must be int, or tuple of one, three or four elements"),
    ("RGB", "x", "color must be int or tuple"),
    ("RGB", 1.5, "color must be int or tuple"),
    ("LA", (1, 2, 3), "color must be int, or tuple of one or two elements"),
])
def test_color_transparency_errors(mode, value, message):
    with pytest.raises(TypeError) as e:
        Image.new(mode, (1, 1), 0).color_transparency(value)
    assert str(e.value) == message
