"""The size-fitting ops_* functions (contain, cover, fit, pad, scale): the
sizes they produce, the requests they refuse before any pixel is touched,
and their filter, bleed, centering and colour rules."""
import math

import pytest

import _core_parallel
from _core_parallel import Image

from checks import pixels, raises

c = _core_parallel

NO_SIZE = "height and width must be > 0"
UNKNOWN_FILTER = ("Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), "
                  "Image.Resampling.BILINEAR (2), Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
                  "Image.Resampling.HAMMING (5)")


def img(w, h, mode="RGB", color=0):
    return Image.new(mode, (w, h), color)


def test_signatures():
    assert c.ops_contain.__text_signature__ == "(image, size, filter)"
    assert c.ops_cover.__text_signature__ == "(image, size, filter)"
    assert c.ops_fit.__text_signature__ == "(image, size, filter, bleed, centering)"
    assert c.ops_pad.__text_signature__ == "(image, size, filter, color, centering)"
    assert c.ops_scale.__text_signature__ == "(image, factor, filter)"


@pytest.mark.parametrize("w, h, size, expected", [
    (400, 300, (200, 200), (200, 150)),
    (4, 3, (2, 2), (2, 2)),          # height round(1.5) = 2
    (300, 400, (200, 200), (150, 200)),
    (30, 20, (60, 40), (60, 40)),     # same ratio
    (3, 0, (3, 0), None),             # a zero height divides by zero
])
def test_contain_sizes(w, h, size, expected):
    if expected is None:
        raises(ZeroDivisionError, "division by zero", c.ops_contain, img(w, h), size, None)
        return
    assert c.ops_contain(img(w, h), size, None).size == expected


@pytest.mark.parametrize("w, h, size", [(4, 1, (2, 2)), (1000, 10, (10, 10)), (1, 1000, (10, 10))])
def test_contain_refuses_a_zero_side(w, h, size):
    # 4 x 1 into 2 x 2 computes a height of round(0.5) = 0.
    raises(ValueError, NO_SIZE, c.ops_contain, img(w, h), size, None)


@pytest.mark.parametrize("w, h, size, expected", [
    (400, 300, (200, 200), (267, 200)),
    (300, 400, (200, 200), (200, 267)),
    (30, 20, (60, 40), (60, 40)),
])
def test_cover_sizes(w, h, size, expected):
    assert c.ops_cover(img(w, h), size, None).size == expected


def test_cover_and_contain_errors():
    for fn in (c.ops_contain, c.ops_cover):
        raises(ZeroDivisionError, "division by zero", fn, img(4, 3), (10, 0), None)
        raises(ValueError, UNKNOWN_FILTER.format("bilinear"), fn, img(4, 3), (2, 2), "bilinear")
        raises(ValueError, UNKNOWN_FILTER.format("6"), fn, img(4, 3), (2, 2), 6)
        for bad in [(1, 2, 3), [2, 2], (-1, 2), (2**32, 2)]:
            e = raises((TypeError if isinstance(bad, list) or len(bad) != 2 else OverflowError), None, fn, img(4, 3),
                       bad, None)
            assert "size" in " ".join(e.__notes__)
    # A covering of a zero-width image made taller divides by its width.
    raises(ZeroDivisionError, "division by zero", c.ops_cover, img(0, 4), (4, 2), None)
    # The computed size equal to the image's own passes even when zero.
    assert c.ops_contain(img(0, 4), (0, 4), None).size == (0, 4)


@pytest.mark.parametrize("filter_", [0, 1, 2, 3, 4, 5, None, True])
def test_contain_accepts_numbered_filters(filter_):
    assert c.ops_contain(img(8, 6), (4, 4), filter_).size == (4, 3)


def test_scale():
    assert c.ops_scale(img(3, 4), 0.5, None).size == (2, 2)
    assert c.ops_scale(img(10, 4), 2.0, "bilinear").size == (20, 8)
    assert c.ops_scale(img(10, 4), 2, 3).size == (20, 8)
    # Factor 1 is a copy: the filter is neither read nor checked.
    same = c.ops_scale(img(5, 5, "L", 9), 1.0, 99)
    assert same.size == (5, 5) and pixels(same) == bytes([9] * 25)
    assert c.ops_scale(img(5, 5), 1, object()).size == (5, 5)
    assert c.ops_scale(img(0, 0), 0.5, None).size == (0, 0)


@pytest.mark.parametrize("w, h, factor, exc, message", [
    (3, 4, -1.0, ValueError, "the factor must be greater than 0"),
    (3, 4, 0.0, ValueError, "the factor must be greater than 0"),
    (1, 4, 0.5, ValueError, NO_SIZE),
    (3, 4, math.inf, OverflowError, "cannot convert float infinity to integer"),
    (3, 4, 2.0e9, OverflowError, "signed integer is greater than maximum"),
    (3, 4, math.nan, ValueError, "cannot convert float NaN to integer"),
])
def test_scale_refusals(w, h, factor, exc, message):
    raises(exc, message, c.ops_scale, img(w, h), factor, None)


def test_scale_argument_errors():
    raises(ValueError, UNKNOWN_FILTER.format("Box"), c.ops_scale, img(3, 4), 2.0, "Box")
    e = raises(TypeError, None, c.ops_scale, img(3, 4), "2", None)
    assert "factor" in " ".join(e.__notes__)


def test_fit():
    out = c.ops_fit(img(400, 300), (100, 100), None, None, (0.5, 0.5))
    assert out.size == (100, 100)
    # Out-of-range bleed and centering fall back to 0 and (0.5, 0.5).
    a = c.ops_fit(img(40, 30, "L"), (10, 10), 0, 0.7, (2.0, -1.0))
    b = c.ops_fit(img(40, 30, "L"), (10, 10), 0, 0.0, (0.5, 0.5))
    assert pixels(a) == pixels(b)
    # The centering picks which part of the image is kept.
    stripes = Image.frombytes("L", (4, 2), bytes([10, 20, 30, 40] * 2))
    assert pixels(c.ops_fit(stripes, (2, 2), 0, 0.0, (0.0, 0.5))) == bytes([10, 20] * 2)
    assert pixels(c.ops_fit(stripes, (2, 2), 0, 0.0, (1.0, 0.5))) == bytes([30, 40] * 2)
    assert pixels(c.ops_fit(stripes, (2, 2), 0, None, [1, 0])) == bytes([30, 40] * 2)


@pytest.mark.parametrize("size, centering, exc, message", [
    ((10, 10), 0.5, TypeError, "cannot unpack non-iterable float object"),
    ((10, 10), 1, TypeError, "cannot unpack non-iterable float object"),
    ((10, 10), None, TypeError, "cannot unpack non-iterable NoneType object"),
    ((10, 10), "ab", TypeError, "cannot unpack non-iterable NoneType object"),
    ((10, 10), (0.5, "x"), TypeError, "cannot unpack non-iterable NoneType object"),
    ((10, 10), (0.1, 0.2, 0.3), ValueError, "too many values to unpack (expected 2)"),
    ((10, 10), (0.1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((0, 10), (0.5, 0.5), ValueError, NO_SIZE),
    ((10, 0), (0.5, 0.5), ZeroDivisionError, "division by zero"),
])
def test_fit_refusals(size, centering, exc, message):
    raises(exc, message, c.ops_fit, img(40, 30), size, None, 0.0, centering)


def test_fit_argument_order():
    raises(ZeroDivisionError, "float division by zero", c.ops_fit, img(4, 0), (10, 10), None, 0.0, (0.5, 0.5))
    raises(ValueError, UNKNOWN_FILTER.format("box"), c.ops_fit, img(4, 4), (2, 2), "box", 0.0, (0.5, 0.5))
    # The centering is refused before the filter; the bleed is converted before both.
    raises(TypeError, "cannot unpack non-iterable float object", c.ops_fit, img(4, 4), (2, 2), "box", 0.0, 0.5)
    e = raises(TypeError, None, c.ops_fit, img(4, 4), (2, 2), "box", "x", 0.5)
    assert "bleed" in " ".join(e.__notes__)


def test_pad():
    im = img(100, 50, "RGB", (1, 2, 3))
    same = c.ops_pad(im, (100, 50), None, "red", 0.5)
    assert same.size == (100, 50)
    assert pixels(same)[:3] == bytes([1, 2, 3])
    # The contained size fills the box: colour and centering are not looked at.
    assert c.ops_pad(im, (200, 100), None, "red", None).size == (200, 100)
    out = c.ops_pad(img(1, 2, "L", 7), (3, 2), 0, 200, (0.0, 0.5))
    assert pixels(out) == bytes([7, 200, 200] * 2)
    out = c.ops_pad(img(1, 2, "L", 7), (3, 2), 0, 200, (1.0, 0.5))
    assert pixels(out) == bytes([200, 200, 7] * 2)
    centred = c.ops_pad(img(1, 2, "L", 7), (3, 2), 0, None, (0.5, 0.5))
    assert centred.size == (3, 2)
    assert pixels(centred)[1::3] == bytes([7, 7])
    # Only the centering value of the padded axis is needed.
    assert c.ops_pad(img(50, 100), (100, 100), None, "red", (0.2,)).size == (100, 100)
    assert c.ops_pad(img(100, 50), (100, 100), None, "red", (3.0, 3.0)).size == (100, 100)


@pytest.mark.parametrize("w, h, size, color, centering, exc, message", [
    (100, 50, (100, 100), None, None, TypeError, "'NoneType' object is not subscriptable"),
    (100, 50, (100, 100), None, 0.5, TypeError, "'float' object is not subscriptable"),
    (100, 50, (100, 100), None, (0.2,), IndexError, "tuple index out of range"),
    (50, 100, (100, 100), None, (), IndexError, "tuple index out of range"),
    (100, 50, (100, 0), None, (0.5, 0.5), ZeroDivisionError, "division by zero"),
    (100, 0, (100, 10), None, (0.5, 0.5), ZeroDivisionError, "division by zero"),
    (100, 50, (0, 10), None, (0.5, 0.5), ValueError, NO_SIZE),
    (1000, 10, (10, 10), None, (0.5, 0.5), ValueError, NO_SIZE),
    (100, 50, (100, 100), 2.5, (0.5, 0.5), TypeError, "color must be int or tuple"),
    (100, 50, (100, 100), "nope", (0.5, 0.5), ValueError, "unknown color specifier: 'nope'"),
    (100, 50, (100, 100), (1, 2), (0.5, 0.5), TypeError, "color must be int, or tuple of one, three or four elements"),
])
def test_pad_refusals(w, h, size, color, centering, exc, message):
    raises(exc, message, c.ops_pad, img(w, h), size, None, color, centering)


def test_pad_filter_rules():
    raises(ValueError, UNKNOWN_FILTER.format("bicubic"), c.ops_pad, img(4, 2), (4, 4), "bicubic", None, (0.5, 0.5))
    # The filter is checked even when the image is returned as it is.
    raises(ValueError, UNKNOWN_FILTER.format("9"), c.ops_pad, img(4, 2), (4, 2), 9, None, (0.5, 0.5))
    assert c.ops_pad(img(4, 2), (4, 4), 4, None, (0.5, 0.5)).size == (4, 4)


def test_results_are_new_images_over_the_same_pixels():
    im = img(4, 2, "L", 5)
    for out in (c.ops_contain(im, (2, 2), None), c.ops_cover(im, (2, 2), None), c.ops_scale(im, 2.0, None),
                c.ops_fit(im, (2, 2), None, None, (0.5, 0.5)), c.ops_pad(im, (4, 4), None, 0, (0.5, 0.5))):
        assert out is not im
        assert set(pixels(out)) <= {0, 5}
    assert pixels(im) == bytes([5] * 8)
