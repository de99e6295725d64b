"""Image.getpixel_formatted, putpixel_mode, getdata_formatted and
putdata_formatted: the value shape of every mode, clamping and packing of
written values, palette colour allocation, the sequence paths of putdata and
their error texts."""
import struct

import pytest

from _core_parallel import Image


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def palette_image(palette, indices, width=None, rawmode="RGB"):
    """A "P" image with the given index bytes and palette."""
    width = width or len(indices)
    im = Image.frombytes("L", (width, len(indices) // width), bytes(indices))
    im.putpalette(bytes(palette), rawmode)
    return im


# ---------------------------------------------------------------------------
# getpixel / putpixel round trips

@pytest.mark.parametrize("mode, written, read", [
    ("1", 255, 255),
    ("L", 300, 255),
    ("L", -5, 0),
    ("L", (9,), 9),
    ("P", 7, 7),
    ("I", 7, 7),
    ("I", -2_000_000_000, -2_000_000_000),
    ("I", 2**32 + 5, 5),              # the low 32 bits
    ("F", 2.5, 2.5),
    ("F", 3, 3.0),
    ("F", (1.25,), 1.25),
    ("I;16", 70000, 4464),            # the low 16 bits
    ("I;16B", 513, 513),
    ("LA", (10, 20), (10, 20)),
    ("LA", (7,), (7, 0)),             # a packed integer: grey byte 0, alpha byte 3
    ("La", (300, -1), (255, 0)),
    ("PA", (3, 200), (3, 200)),
    ("RGB", 0x010203, (3, 2, 1)),
    ("RGB", (1, 2, 3, 4), (1, 2, 3)),
    ("RGBA", 2151686160, (16, 32, 64, 128)),
    ("RGBA", (10, 20, 30), (10, 20, 30, 255)),
    ("RGBA", (300, -1, 5), (255, 0, 5, 255)),
    ("RGBX", (1, 2, 3, 4), (1, 2, 3, 4)),
    ("CMYK", (1, 2, 3, 4), (1, 2, 3, 4)),
    ("YCbCr", (5, 6, 7), (5, 6, 7)),
    ("HSV", (5, 6, 7), (5, 6, 7)),
    ("LAB", (10, 20, 30), (10, 20, 30)),
])
def test_putpixel_then_getpixel(mode, written, read):
    im = Image.new(mode, (3, 2))
    im.putpixel_mode((1, 1), written)
    got = im.getpixel_formatted((1, 1))
    assert got == read and type(got) is type(read)
    # Only that pixel changed.
    assert im.getpixel_formatted((0, 0)) == Image.new(mode, (3, 2)).getpixel_formatted((0, 0))


def test_lab_stores_a_and_b_offset_by_128():
    lab = Image.new("LAB", (1, 1))
    lab.putpixel_mode((0, 0), (10, 20, 30))
    assert lab.tobytes_unpacked() == bytes([10, 148, 158])
    lab.putpixel_mode((0, 0), 0x1E140A)
    assert lab.tobytes_unpacked() == bytes([10, 148, 158])


def test_getpixel_shapes_of_stored_pixels():
    rgb = Image.frombytes("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6]))
    assert rgb.getpixel_formatted((1, 0)) == (4, 5, 6)
    # A lazy RGB image takes the general path with the same answer.
    assert rgb.transpose("FLIP_LEFT_RIGHT").getpixel_formatted((0, 0)) == (4, 5, 6)
    p = palette_image(range(30), [4, 9])
    assert p.getpixel_formatted((1, 0)) == 9
    i = Image.frombytes("I", (1, 1), struct.pack("<i", -7))
    assert i.getpixel_formatted((0, 0)) == -7
    f = Image.frombytes("F", (1, 1), struct.pack("<f", 0.5))
    assert f.getpixel_formatted((0, 0)) == 0.5


@pytest.mark.parametrize("xy, exc, message", [
    ((3, 0), IndexError, "image index out of range"),
    ((0, 2), IndexError, "image index out of range"),
    ((0, 2**32), OverflowError, "out of range integral type conversion attempted"),
])
def test_getpixel_refusals(xy, exc, message):
    for mode in ("RGB", "L", "I", "I;16"):
        raises(exc, message, Image.new(mode, (3, 2)).getpixel_formatted, xy)


def test_getpixel_argument_kinds():
    im = Image.new("L", (3, 2))
    with pytest.raises(OverflowError):
        im.getpixel_formatted((-1, 0))
    with pytest.raises(TypeError):
        im.getpixel_formatted([0, 0])
    with pytest.raises(TypeError):
        im.getpixel_formatted((0, 0, 0))
    with pytest.raises(TypeError):
        im.getpixel_formatted((0.5, 0))


# ---------------------------------------------------------------------------
# putpixel coordinates and refusals

def test_putpixel_negative_coordinates_count_from_the_far_edge():
    im = Image.new("L", (3, 2))
    im.putpixel_mode((-1, -1), 9)
    im.putpixel_mode([-3, 0], 4)
    assert im.getdata_formatted(None) == bytes([4, 0, 0, 0, 0, 9])
    raises(IndexError, "image index out of range", im.putpixel_mode, (-4, 0), 1)
    raises(IndexError, "image index out of range", im.putpixel_mode, (3, 0), 1)
    raises(IndexError, "image index out of range", im.putpixel_mode, (0, 2), 1)
    assert im.getdata_formatted(None) == bytes([4, 0, 0, 0, 0, 9])


@pytest.mark.parametrize("xy, exc, message", [
    (None, TypeError, "argument 1 must be 2-item sequence, not None"),
    (5, TypeError, "argument 1 must be 2-item sequence, not int"),
    ((1, 2, 3), TypeError, "argument 1 must be sequence of length 2, not 3"),
    ((2**31, 0), OverflowError, "Python int too large to convert to C long"),
    ((0, 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_putpixel_coordinate_refusals(xy, exc, message):
    raises(exc, message, Image.new("L", (3, 2)).putpixel_mode, xy, 1)


@pytest.mark.parametrize("mode, value, exc, message", [
    ("L", 3.5, TypeError, "color must be int or single-element tuple"),
    ("L", (1, 2), TypeError, "color must be int or single-element tuple"),
    ("I", 2.5, TypeError, "color must be int or single-element tuple"),
    ("I;16", 2.5, TypeError, "color must be int or single-element tuple"),
    ("RGB", [1, 2, 3], TypeError, "color must be int or tuple"),
    ("RGB", 1.5, TypeError, "color must be int or tuple"),
    ("RGB", (1, 2), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("LA", (10, 20, 30), TypeError, "color must be int, or tuple of one or two elements"),
    ("LA", (7.5,), SystemError, "new style getargs format but argument is not a tuple"),
    ("RGB", 2**64, OverflowError, "int too big to convert"),
    ("RGB", (2**64, 0, 0), OverflowError, "int too big to convert"),
    ("RGB", (0, 2**40, 0), OverflowError, "Python int too large to convert to C long"),
    ("F", "x", TypeError, "must be real number, not str"),
])
def test_putpixel_value_refusals(mode, value, exc, message):
    im = Image.new(mode, (2, 2))
    before = im.getdata_formatted(None)
    raises(exc, message, im.putpixel_mode, (0, 0), value)
    assert im.getdata_formatted(None) == before


def test_putpixel_info_must_be_a_dict():
    with pytest.raises(TypeError):
        Image.new("P", (1, 1)).putpixel_mode((0, 0), (1, 2, 3), info=[])


# ---------------------------------------------------------------------------
# putpixel on palette images

def test_putpixel_colour_already_in_the_palette_keeps_the_palette():
    palette = [0] * 21 + [1, 2, 3] + [9] * 6  # (1, 2, 3) is entry 7 of 10
    im = palette_image(palette, [0, 0])
    im.putpixel_mode((1, 0), (1, 2, 3))
    assert im.getdata_formatted(None) == bytes([0, 7])
    assert im.getpalette_with_input() == palette


def test_putpixel_new_colour_is_appended_after_the_last_entry():
    palette = list(range(30))  # 10 entries
    im = palette_image(palette, [0, 0])
    im.putpixel_mode((0, 0), (200, 201, 202, 255))
    assert im.getdata_formatted(None) == bytes([10, 0])
    assert im.getpalette_with_input() == palette + [200, 201, 202]
    # A packed colour on a palette image is the index itself.
    im.putpixel_mode((1, 0), 3)
    assert im.getpixel_formatted((1, 0)) == 3


def test_putpixel_full_palette_reuses_the_largest_unused_index():
    palette = [v % 256 for v in range(768)]
    used = list(range(250)) + [251, 253, 254, 255]  # 252 and 250 unused
    im = palette_image(palette, used, width=len(used) // 2)
    im.putpixel_mode((0, 0), (1, 1, 1))
    assert im.getpixel_formatted((0, 0)) == 252
    assert im.getpalette_with_input()[252 * 3:253 * 3] == [1, 1, 1]
    full = palette_image(palette, list(range(256)), width=16)
    raises(ValueError, "cannot allocate more than 256 colors", full.putpixel_mode, (0, 0), (1, 1, 1))


def test_putpixel_palette_refusals():
    im = palette_image(range(30), [0, 0])
    raises(ValueError, "cannot add non-opaque RGBA color to RGB palette", im.putpixel_mode, (0, 0), (1, 2, 3, 128))
    raises(ValueError, "bytes must be in range(0, 256)", im.putpixel_mode, (0, 0), (1, 2, 300))
    raises(ValueError, "bytes must be in range(0, 256)", im.putpixel_mode, (0, 0), (2**64, 2, 3))
    # Float colours only find colours already present.
    im.putpixel_mode((0, 0), (3.0, 4.0, 5.0))
    assert im.getpixel_formatted((0, 0)) == 1
    raises(TypeError, "'float' object cannot be interpreted as an integer", im.putpixel_mode, (0, 0), (3.5, 4, 5))
    assert im.getpalette_with_input() == list(range(30))


def test_putpixel_palette_entry_stays_added_when_coordinates_fail():
    im = palette_image(range(30), [0, 0])
    raises(IndexError, "image index out of range", im.putpixel_mode, (5, 0), (100, 101, 102))
    assert im.getpalette_with_input()[-3:] == [100, 101, 102]
    assert im.getdata_formatted(None) == bytes([0, 0])


@pytest.mark.parametrize("info, index", [
    ({"transparency": 3}, 4),
    ({"transparency": 3, "background": 4.0}, 5),
    ({"transparency": 3.5}, 3),
    ({"transparency": 300}, 3),
    ({"transparency": "a"}, 3),
    (None, 3),
])
def test_putpixel_info_indices_are_not_taken_for_new_colours(info, index):
    im = palette_image(range(9), [0, 1])  # 3 entries
    im.putpixel_mode((0, 0), (50, 60, 70), info)
    assert im.getpixel_formatted((0, 0)) == index
    # The index holds the colour; the reserved entries skipped on the way
    # are black, as they showed before.
    assert im.getpalette_with_input() == list(range(9)) + [0, 0, 0] * (index - 3) + [50, 60, 70]


def test_putpixel_rgba_palette_skips_reserved_indices_too():
    im = palette_image([1, 2, 3, 255], [0, 0], rawmode="RGBA")
    im.putpixel_mode((1, 0), (7, 8, 9, 10), {"transparency": 1})
    assert im.getpixel_formatted((1, 0)) == 2
    assert im.getpalette_with_input("RGBA") == [1, 2, 3, 255, 0, 0, 0, 255, 7, 8, 9, 10]


def test_putpixel_rgba_palette_takes_translucent_colours():
    im = palette_image([1, 2, 3, 255, 4, 5, 6, 128], [0, 1], rawmode="RGBA")
    assert im.palette_mode() == "RGBA"
    im.putpixel_mode((0, 0), (4, 5, 6, 128))
    assert im.getpixel_formatted((0, 0)) == 1
    im.putpixel_mode((1, 0), [7, 8, 9, 10])
    assert im.getpixel_formatted((1, 0)) == 2
    assert im.getpalette_with_input("RGBA") == [1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 10]


def test_putpixel_pa_colour_gives_index_and_alpha():
    im = Image.frombytes("LA", (2, 1), bytes([0, 255, 0, 255]))
    im.putpalette(bytes(range(9)), "RGB")
    assert im.mode == "PA"
    im.putpixel_mode((0, 0), (3, 4, 5, 77))
    im.putpixel_mode((1, 0), (6, 7, 8))
    assert im.getpixel_formatted((0, 0)) == (1, 77)
    assert im.getpixel_formatted((1, 0)) == (2, 255)
    raises(OverflowError, "Python int too large to convert to C long", im.putpixel_mode, (0, 0), (3, 4, 5, 2**40))


# ---------------------------------------------------------------------------
# getdata

def test_getdata_shapes():
    rgb = Image.frombytes("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6]))
    assert rgb.getdata_formatted(None) == bytes([1, 2, 3, 4, 5, 6])
    assert rgb.getdata_formatted(1) == bytes([2, 5])
    assert Image.new("L", (3, 2), 4).getdata_formatted(None) == bytes([4] * 6)
    i = Image.frombytes("I", (2, 1), struct.pack("<ii", -1, 70000))
    assert i.getdata_formatted(None) == [-1, 70000]
    f = Image.frombytes("F", (2, 1), struct.pack("<ff", 0.25, -3.0))
    assert f.getdata_formatted(None) == [0.25, -3.0]
    w = Image.new("I;16", (2, 1))
    w.putpixel_mode((1, 0), 65535)
    assert w.getdata_formatted(None) == [0, 65535]
    pa = Image.new("PA", (1, 1))
    assert pa.getdata_formatted(None) == bytes(2)


@pytest.mark.parametrize("mode, band, message", [
    ("F", 0, "image has wrong mode"),
    ("I", 0, "image has wrong mode"),
    ("I;16", 0, "image has wrong mode"),
    ("RGB", 3, "band index out of range"),
    ("RGB", -1, "band index out of range"),
])
def test_getdata_band_refusals(mode, band, message):
    raises(ValueError, message, Image.new(mode, (1, 1)).getdata_formatted, band)


# ---------------------------------------------------------------------------
# putdata

@pytest.mark.parametrize("data, scale, offset, written", [
    ([1.7, 300, -2], 1.0, 0.0, [1, 255, 0, 9]),
    ((10,), 2.0, 1.0, [21, 9, 9, 9]),
    ([None], 1.0, 0.0, [0, 9, 9, 9]),           # an unconvertible item counts as -1.0
    ([float("nan"), 0.5], 1.0, 0.0, [255, 0, 9, 9]),
    (b"\x01\x02", 1.0, 0.0, [1, 2, 9, 9]),
    (b"\x01\x02", 3.0, 0.0, [3, 6, 9, 9]),
    (bytearray(b"\x05"), 1.0, 0.0, [5, 9, 9, 9]),
    (range(4), 1.0, 0.0, [0, 1, 2, 3]),
])
def test_putdata_one_value(data, scale, offset, written):
    im = Image.new("L", (2, 2), 9)
    im.putdata_formatted(data, scale, offset)
    assert list(im.getdata_formatted(None)) == written


@pytest.mark.parametrize("mode, data, expected", [
    ("RGB", [255, 65280], bytes([255, 0, 0, 0, 255, 0])),
    ("RGB", [(1, 2, 3), (300, -4, 5, 6)], bytes([1, 2, 3, 255, 0, 5])),
    ("RGBA", [(1, 2, 3)], bytes([1, 2, 3, 255, 0, 0, 0, 0])),
    ("RGBA", [0x80000010], bytes([0x10, 0, 0, 0x80, 0, 0, 0, 0])),
    ("LA", [0x80000010, (5, 6)], bytes([16, 128, 5, 6])),
    ("CMYK", ((1, 2, 3, 4),), bytes([1, 2, 3, 4, 0, 0, 0, 0])),
    ("I", [1.7, 3e10], struct.pack("<ii", 1, 2147483647)),
    ("F", [1, 0.5], struct.pack("<ff", 1.0, 0.5)),
])
def test_putdata_modes(mode, data, expected):
    im = Image.new(mode, (2, 1))
    im.putdata_formatted(data, 2.0 if mode in ("RGB", "RGBA", "LA", "CMYK") else 1.0)
    got = im.getdata_formatted(None)
    if mode == "I":
        assert got == list(struct.unpack("<ii", expected))
    elif mode == "F":
        assert got == list(struct.unpack("<ff", expected))
    else:
        assert got == expected


def test_putdata_i16_bytes_write_whole_samples():
    im = Image.new("I;16", (2, 2), 7)
    im.putdata_formatted(bytes([1, 2, 3, 4]))
    assert im.getdata_formatted(None) == [1, 2, 3, 4]
    for mode in ("I;16B", "I;16L"):
        im = Image.new(mode, (2, 2), 7)
        im.putdata_formatted(bytes([1, 2, 3]), 300.0)
        assert im.getdata_formatted(None) == [300, 600, 900, 7]


@pytest.mark.parametrize("data, scale, offset, expected", [
    ([70000.0, -3.0, 5], 1.0, 0.0, [65535, 0, 5, 7]),
    ([100], 2.0, 10.0, [210, 7, 7, 7]),
    (iter([1, 2]), 1.0, 0.0, [1, 2, 7, 7]),
])
def test_putdata_i16(data, scale, offset, expected):
    im = Image.new("I;16", (2, 2), 7)
    if not isinstance(data, list):
        data = list(data)
    im.putdata_formatted(data, scale, offset)
    assert im.getdata_formatted(None) == expected


def test_putdata_p_keeps_palette_and_writes_indices():
    im = palette_image(range(30), [0, 0, 0])
    im.putdata_formatted(b"\x04\x05")
    assert im.mode == "P" and im.getdata_formatted(None) == bytes([4, 5, 0])
    im.putdata_formatted([1.0, 2])
    assert im.getdata_formatted(None) == bytes([1, 2, 0])
    assert im.getpalette_with_input() == list(range(30))


class Items:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_putdata_other_sequences_go_item_by_item():
    im = Image.new("RGB", (2, 1))
    im.putdata_formatted(Items([(1, 2, 3), 0x060504]))
    assert im.getdata_formatted(None) == bytes([1, 2, 3, 4, 5, 6])
    # The items written before a failing one stay written.
    raises(TypeError, "color must be int or tuple", im.putdata_formatted, [(9, 9, 9), "x"])
    assert im.getdata_formatted(None) == bytes([9, 9, 9, 4, 5, 6])


@pytest.mark.parametrize("mode, data, exc, message", [
    ("L", ["a"], TypeError, "sequence must be flattened"),
    ("L", [(1,)], TypeError, "sequence must be flattened"),
    ("I;16", [(1, 2)], TypeError, "sequence must be flattened"),
    ("RGB", [1.5], TypeError, "color must be int or tuple"),
    ("RGB", [(1, 2)], TypeError, "color must be int, or tuple of one, three or four elements"),
    ("RGB", [(1.5,)], TypeError, "color must be int, or tuple of one, three or four elements"),
    ("LA", [(1.5,)], SystemError, "new style getargs format but argument is not a tuple"),
    ("LA", [(1, 2, 3)], TypeError, "color must be int, or tuple of one or two elements"),
    ("LAB", [1], ValueError, "unsupported putdata mode: LAB"),
    ("La", b"\x00", ValueError, "unsupported putdata mode: La"),
    ("L", 5, TypeError, "argument must be a sequence"),
    ("L", [0] * 5, TypeError, "too many data entries"),
    ("L", b"\x00" * 5, TypeError, "too many data entries"),
    ("RGB", [(0, 0, 0)] * 5, TypeError, "too many data entries"),
])
def test_putdata_refusals(mode, data, exc, message):
    im = Image.new(mode, (2, 2), 0)
    before = im.getdata_formatted(None)
    raises(exc, message, im.putdata_formatted, data)
    assert im.getdata_formatted(None) == before


def test_putdata_bytes_are_read_when_the_pixels_are_computed():
    data = bytes([3, 1, 4, 1])
    im = Image.new("L", (2, 2))
    im.putdata_formatted(data)
    del data
    assert im.getdata_formatted(None) == bytes([3, 1, 4, 1])
    assert im.getdata_formatted(0) == bytes([3, 1, 4, 1])
