"""Image.crop, Image.transpose, Image.rotate and Image.transform: argument
handling and error texts, the sizes and pixels they produce, and laziness."""
import math
import random

import pytest

import _core_parallel
from _core_parallel import Image

NEAREST, LANCZOS, BILINEAR, BICUBIC, BOX, HAMMING = range(6)
CHOICES = "Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)"


def pixels(im):
    return im.tobytes_unpacked()


def noise(mode, size, seed=1):
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "I;16": 2, "I": 4, "F": 4}[mode]
    return Image.frombytes(mode, size, random.Random(seed).randbytes(size[0] * size[1] * channels))


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_text_signatures():
    assert Image.crop.__text_signature__ == "($self, box_coords)"
    assert Image.transpose.__text_signature__ == "($self, method)"
    assert Image.rotate.__text_signature__ == (
        "($self, angle, resample=None, expand=None, center=None, translate=None, fillcolor=None)")
    assert Image.transform.__text_signature__ == (
        "($self, size, method, data=None, resample=0, fill=1, fillcolor=None)")


# ---------------------------------------------------------------- crop

def test_crop_inside_and_outside():
    im = noise("RGB", (5, 5))
    data = pixels(im)
    out = im.crop((-2, -2, 3, 3))
    assert out.size == (5, 5)
    got = pixels(out)
    for y in range(5):
        for x in range(5):
            want = data[((y - 2) * 5 + x - 2) * 3:((y - 2) * 5 + x - 1) * 3] if x >= 2 and y >= 2 else b"\0\0\0"
            assert got[(y * 5 + x) * 3:(y * 5 + x + 1) * 3] == want
    assert pixels(im.crop((1, 1, 3, 4))) == b"".join(data[(y * 5 + 1) * 3:(y * 5 + 3) * 3] for y in range(1, 4))
    assert im.crop((5, 5, 5, 10)).size == (0, 5)
    assert pixels(im.crop((20, 20, 22, 21))) == bytes(6)
    # Halves round to even: (0.5, 0, 1.5, 1) is (0, 0, 2, 1).
    assert pixels(im.crop((0.5, 0, 1.5, 1))) == data[:6]


def test_crop_of_a_palette_image_keeps_the_palette():
    im = Image.new("P", (5, 5), 3)
    out = im.crop((10, 10, 20, 20))
    assert out.mode == "P" and out.size == (10, 10)
    assert pixels(out) == bytes(100)


@pytest.mark.parametrize("box, exc, message", [
    ((10, 0, 5, 10), ValueError, "Coordinate 'right' is less than 'left'"),
    ((0, 5, 3, 2), ValueError, "Coordinate 'lower' is less than 'upper'"),
    ((4, 0, 3, 2), ValueError, "Coordinate 'right' is less than 'left'"),
    ((0, 0, 20000, 20000), _core_parallel.DecompressionBombError,
     "Image size (400000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack."),
    ((3000000000, 0, 3000000001, 1), OverflowError, "signed integer is greater than maximum"),
    ((float("nan"), 0, 1, 1), ValueError, "cannot convert float NaN to integer"),
    ((0, 0, float("inf"), 1), OverflowError, "cannot convert float infinity to integer"),
    ((0, 0, 1e19, 1), OverflowError, "Python int too large to convert to C long"),
])
def test_crop_errors(box, exc, message):
    raises(exc, message, Image.new("L", (5, 5)).crop, box)


def test_crop_without_a_box_is_a_copy_and_crops_of_lazy_images_stay_lazy():
    im = noise("L", (100, 100))
    assert pixels(im.crop(None)) == pixels(im)
    lazy = im.transpose(2)
    out = lazy.crop((0, 0, 10, 10))
    assert out.size == (10, 10)
    assert pixels(out) == pixels(im.transpose("ROTATE_90").crop((0, 0, 10, 10)))


# ---------------------------------------------------------------- transpose

def test_transpose_by_number_and_name():
    im = noise("RGB", (7, 3))
    for n, name in enumerate(["FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180", "ROTATE_270",
                              "TRANSPOSE", "TRANSVERSE"]):
        assert pixels(im.transpose(n)) == pixels(im.transpose(name))
    assert im.transpose(2).size == (3, 7)
    raises(ValueError, "No such transpose operation", im.transpose, 7)
    raises(ValueError, "No such transpose operation", im.transpose, -1)
    raises(ValueError, "Unknown transpose method: rotate_90. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, "
           "ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE.", im.transpose, "rotate_90")
    raises(TypeError, "'float' object cannot be interpreted as an integer", im.transpose, 2.0)
    assert Image.new("P", (3, 2)).transpose(2).size == (2, 3)


# ---------------------------------------------------------------- rotate

def test_rotate_sizes_and_exact_turns():
    im = noise("RGB", (100, 50))
    assert im.rotate(45, BILINEAR, expand=True).size == (108, 108)
    assert im.rotate(30, BILINEAR, expand=True).size == (112, 94)
    for angle in (0, 360, -360, 720):
        assert pixels(im.rotate(angle)) == pixels(im)
    assert pixels(im.rotate(-90, NEAREST, expand=True)) == pixels(im.rotate(270, NEAREST, expand=True))
    assert pixels(im.rotate(90, NEAREST, expand=True)) == pixels(im.transpose(2))
    assert pixels(im.rotate(90, "NEAREST", True)) == pixels(im.transpose(2))


def test_rotate_translation_and_fill():
    im = noise("L", (20, 3))
    out = pixels(im.rotate(0, NEAREST, translate=(10, 0), fillcolor=7))
    data = pixels(im)
    for y in range(3):
        assert out[y * 20:y * 20 + 10] == bytes([7]) * 10
        assert out[y * 20 + 10:y * 20 + 20] == data[y * 20:y * 20 + 10]
    # A grey-alpha fill is laid out as (v, v, v, a).
    la = Image.new("LA", (4, 4), (1, 2)).rotate(45, NEAREST, fillcolor=(128, 255))
    assert pixels(la)[:2] == bytes([128, 255])


@pytest.mark.parametrize("resample, message", [
    (None, f"Unknown resampling filter (None). {CHOICES}"),
    (LANCZOS, f"Image.Resampling.LANCZOS (1) cannot be used. {CHOICES}"),
    (BOX, f"Image.Resampling.BOX (4) cannot be used. {CHOICES}"),
    (HAMMING, f"Image.Resampling.HAMMING (5) cannot be used. {CHOICES}"),
    (7, f"Unknown resampling filter (7). {CHOICES}"),
    ("bilinear", f"Unknown resampling filter (bilinear). {CHOICES}"),
])
def test_rotate_filter_errors(resample, message):
    im = Image.new("L", (4, 4))
    raises(ValueError, message, im.rotate, 45, resample)
    im.rotate(360, resample)  # whole turns do not look at the filter


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"center": (10,)}, IndexError, "tuple index out of range"),
    ({"center": [], "translate": (1, 2)}, IndexError, "tuple index out of range"),
    ({"center": "ab"}, TypeError, "'str' object is not subscriptable"),
    ({"center": (1, 2), "translate": 0}, TypeError, "'int' object is not subscriptable"),
    ({"expand": True, "resample": NEAREST, "angle": float("inf")}, ValueError, "cannot convert float NaN to integer"),
    ({"fillcolor": 2.5}, TypeError, "color must be int or tuple"),
    ({"fillcolor": (1, 2)}, TypeError, "color must be int, or tuple of one, three or four elements"),
])
def test_rotate_argument_errors(kwargs, exc, message):
    angle = kwargs.pop("angle", 45)
    kwargs.setdefault("resample", NEAREST)
    raises(exc, message, Image.new("RGB", (4, 4)).rotate, angle, **kwargs)


def test_rotate_centre_forms():
    im = noise("L", (9, 9))
    assert pixels(im.rotate(33, NEAREST, center=(10, 20, 30))) == pixels(im.rotate(33, NEAREST, center=(10, 20)))
    assert pixels(im.rotate(33, NEAREST, center=0)) == pixels(im.rotate(33, NEAREST))


def test_rotate_palette_and_sixteen_bit_images():
    p = Image.new("P", (9, 7), 2)
    assert pixels(p.rotate(33, BILINEAR)) == pixels(p.rotate(33, NEAREST))
    im = Image.frombytes("I;16", (2, 1), bytes([2, 1, 4, 3]))  # 258 and 772
    out = im.rotate(0, BILINEAR, center=(1.0, 0.5))
    assert pixels(out) == bytes([2, 1, 4, 3])
    half = im.rotate(0, BILINEAR, translate=(0.5, 0))
    assert pixels(half)[2:] == (515).to_bytes(2, "little")


# ---------------------------------------------------------------- transform

def test_transform_methods():
    im = noise("L", (8, 2))
    data = pixels(im)
    assert pixels(im.transform((4, 1), 0, [2, 0, 0, 0, 2, 0])) == bytes(data[8 + 2 * x + 1] for x in range(4))
    assert pixels(im.transform((4, 1), 1, (0, 0, 8, 2))) == pixels(im.transform((4, 1), 0, [2, 0, 0, 0, 2, 0]))
    ident = [1, 0, 0, 0, 1, 0, 0, 0, 99]
    assert pixels(im.transform((8, 2), 2, ident)) == data
    assert pixels(im.transform((8, 2), 3, [0, 0, 0, 2, 8, 2, 8, 0])) == data
    mesh = [((0, 0, 8, 2), (0, 0, 0, 2, 8, 2, 8, 0))]
    assert pixels(im.transform((8, 2), 4, mesh)) == data
    assert pixels(im.transform((8, 2), 4, [[[0, 0, 8, 2], [0, 0, 0, 2, 8, 2, 8, 0]]])) == data


def test_transform_mesh_overlaps_go_to_the_later_element():
    im = Image.frombytes("L", (4, 1), bytes([10, 20, 30, 40]))
    mesh = [((0, 0, 4, 1), (0, 0, 0, 1, 4, 1, 4, 0)), ((2, 0, 4, 1), (0, 0, 0, 1, 2, 1, 2, 0))]
    assert pixels(im.transform((4, 1), 4, mesh)) == bytes([10, 20, 10, 20])


def test_transform_empty_mesh_is_built_at_once():
    out = Image.new("LA", (2, 2)).transform((3, 2), 4, [], fillcolor=(5, 6))
    assert out.size == (3, 2) and pixels(out) == bytes([5, 6]) * 6
    p = Image.new("P", (2, 2)).transform((3, 2), 4, [])
    assert p.mode == "P" and pixels(p) == bytes(6)


@pytest.mark.parametrize("method, data, exc, message", [
    (0, [1, 2, 3, 4, 5], ValueError, "wrong number of matrix entries"),
    (0, None, ValueError, "missing method data"),
    (0, [(1, 2)], ValueError, "missing method data"),
    (1, [1, 2, 3], ValueError, "not enough values to unpack (expected 4, got 3)"),
    (1, [1, 2, 3, 4, 5], ValueError, "too many values to unpack (expected 4)"),
    (2, [1] * 7, ValueError, "wrong number of matrix entries"),
    (3, [1] * 7, IndexError, "tuple index out of range"),
    (4, [((0, 0, 1), (0,) * 8)], IndexError, "tuple index out of range"),
    (4, [[[0] * 4, [0] * 8, [0]]], ValueError, "too many values to unpack (expected 2)"),
    (4, [[[0] * 4]], ValueError, "not enough values to unpack (expected 2, got 1)"),
    (4, [1.0, 2.0], TypeError, "cannot unpack non-iterable int object"),
    (4, {}, ValueError, "too many values to unpack (expected 2)"),
    (4, "ab", ValueError, "not enough values to unpack (expected 2, got 1)"),
    (4, 5, TypeError, "'int' object is not iterable"),
    (4, None, ValueError, "missing method data"),
    (5, [0] * 6, ValueError, "unknown transformation method"),
    (-1, [0] * 6, ValueError, "unknown transformation method"),
])
def test_transform_data_errors(method, data, exc, message):
    raises(exc, message, Image.new("L", (4, 4)).transform, (2, 2), method, data)


def test_transform_filter_and_fill_errors():
    im = Image.new("RGB", (4, 4))
    raises(ValueError, f"Image.Resampling.LANCZOS (1) cannot be used. {CHOICES}", im.transform, (2, 2), 5, [], 1)
    raises(ValueError, f"Unknown resampling filter (6). {CHOICES}", im.transform, (2, 2), 0, [0] * 6, 6)
    raises(TypeError, "color must be int or tuple", im.transform, (2, 2), 0, [1, 0, 0, 0, 1, 0], 0, 1, object())


def test_transform_fill_and_bilinear_alpha():
    im = Image.frombytes("RGB", (1, 1), bytes([1, 2, 3]))
    out = im.transform((2, 1), 0, [1, 0, 0, 0, 1, 0], fillcolor=(7, 8, 9))
    assert pixels(out) == bytes([1, 2, 3, 7, 8, 9])
    rgba = Image.frombytes("RGBA", (2, 1), bytes([255, 0, 0, 0, 100, 100, 100, 255]))
    assert pixels(rgba.transform((1, 1), 0, [1, 0, 0.5, 0, 1, 0], BILINEAR)) == bytes([100, 100, 100, 127])


def test_scalar_modes_interpolate_their_values():
    ints = Image.frombytes("I", (2, 1), (1).to_bytes(4, "little", signed=True) + (2).to_bytes(4, "little", signed=True))
    out = ints.transform((1, 1), 0, [1, 0, 0.5, 0, 1, 0], BILINEAR)
    assert int.from_bytes(pixels(out), "little", signed=True) == 1
    neg = Image.frombytes("I", (2, 1), (-1).to_bytes(4, "little", signed=True) + (-2).to_bytes(4, "little", signed=True))
    out = neg.transform((1, 1), 0, [1, 0, 0.5, 0, 1, 0], BILINEAR)
    assert int.from_bytes(pixels(out), "little", signed=True) == -1


def test_operations_are_lazy_and_their_errors_surface_at_load():
    im = Image.new("RGB", (2, 2))
    big = im.transform((70000, 70000), 0, [1, 0, 0, 0, 1, 0], BILINEAR)
    with pytest.raises(Exception) as info:
        big.load()
    assert "exceeds MAX_PIXELS" in str(info.value)
